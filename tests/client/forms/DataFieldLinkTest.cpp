/*
 * Checks that a field link keeps a control and one dataset field in step, in both directions. The
 * dataset feeds a data source, the source a link, and the link a spin edit or a combo. Moving to
 * another record refreshes the control, while typing, a step or an explicit Modified() carries the
 * control's text back to the field.
 */
#include "client/forms/DataFieldLink.h"

#include <QTest>
#include <gtest/gtest.h>

#include "client/forms/DBDicCombo.h"
#include "client/forms/DBSpinEdit.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/Field.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

struct DataLinks : ::testing::Test {
    TClientDataSet ds;
    TDataSource src{&ds};
    void SetUp() override
    {
        ds.FieldDefs().Add("level", TFieldType::ftInteger);
        ds.FieldDefs().Add("ratio", TFieldType::ftFloat);
        ds.CreateDataSet();
        ds.Append();
        ds.FieldByName("level").SetAsInteger(2);
        ds.FieldByName("ratio").SetAsFloat(0.5);
        ds.Post();
        // Posted without values, so the second record holds null in both fields.
        ds.Append();
        ds.Post();
        ds.First();
    }
};

TEST_F(DataLinks, SpinEditFollowsTheRecordAndStoresNull)
{
    TDataFieldLink link;
    link.SetDataSource(&src);
    link.SetDataField("level");
    TDBSpinEdit e;
    e.SetFieldLink(&link);
    EXPECT_EQ(e.text(), "2");
    ds.Next();
    EXPECT_EQ(e.text(), "") << "a null field shows an empty edit";
    // Typing puts the dataset into edit state; posting writes the value.
    e.show();
    QTest::keyClicks(&e, "7");
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    ds.Post();
    EXPECT_EQ(ds.FieldByName("level").AsInteger(), 7);
    // Emptied again: null, not 0.
    ASSERT_TRUE(link.Edit());
    e.clear();
    // Text changed by code emits no textEdited signal, so the test reports the change itself,
    // after Edit() has put the record into edit state.
    link.Modified();
    ds.Post();
    EXPECT_TRUE(ds.FieldByName("level").IsNull());
    // A step goes into the field at once.
    ds.First();
    // Back on the first record: 2 + 1 = 3, readable before any Post().
    e.UpClick();
    EXPECT_EQ(ds.FieldByName("level").AsInteger(), 3);
    ds.Close();
    EXPECT_FALSE(e.isEnabled());
}

TEST_F(DataLinks, FloatFieldAndValueCombo)
{
    TDataFieldLink ratio;
    ratio.SetDataSource(&src);
    ratio.SetDataField("ratio");
    ds.FieldByName("ratio").SetDisplayFormat("0.000");
    TDBSpinEdit e;
    e.SetValueType(TValueType::vtFloat);
    e.SetFieldLink(&ratio);
    EXPECT_EQ(e.text(), "0.500");

    TDataFieldLink level;
    level.SetDataSource(&src);
    level.SetDataField("level");
    TDBDicCombo combo;
    combo.setEditable(true);
    combo.AddObject("Low", 1);
    combo.AddObject("Medium", 2);
    combo.SetFieldLink(&level);
    EXPECT_EQ(combo.currentText(), "Medium");
    ds.Next();
    EXPECT_EQ(combo.currentText(), "");
    ASSERT_TRUE(level.Edit());
    // Matches the entry "Low" in spite of the case and stores its object, 1, not the text.
    combo.setEditText("low");
    level.Modified();
    ds.Post();
    EXPECT_EQ(ds.FieldByName("level").AsInteger(), 1);
}

} // namespace
} // namespace kastelo
