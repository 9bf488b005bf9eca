// How the type library's interfaces look on D-Bus (introspection data), without a bus.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "api/ApiMain.h"
#include "api/TypeLib.h"
#include "platform/ole/DBusBridge.h"

namespace kastelo::api
{
namespace
{

// Gives the introspection XML of one type library interface, looked up by name. The bridge's
// object callback returns null because the description is built from type information and needs no
// live object.
std::string Xml(const char* Interface)
{
    int argc = 0;
    static QCoreApplication app(argc, nullptr);
    TDBusBridge bridge(kBusRootPath, kBusInterfacePrefix,
                       [](const std::string&) -> IDispatch* { return nullptr; });
    return bridge.InterfaceXml(InterfaceOf(Interface)).toStdString();
}

TEST(BusMapping, MembersOfTheDefaultInterfaceAndItsBases)
{
    // The expected pieces are compared literally, with line breaks and indentation, so a change in
    // the layout of the XML fails as well as a change in the mapping.
    const std::string record = Xml("IDataRecord");
    struct Case {
        const char* Text;
    } present[] = {
        {"<interface name=\"org.kastelo.API.IDataRecord\">"},
        // Properties with parameters become methods.
        {"<method name=\"GetValue\">\n      <arg name=\"fieldName\" type=\"s\" direction=\"in\"/>\n"
         "      <arg name=\"result\" type=\"v\" direction=\"out\"/>"},
        {"<method name=\"SetValue\">\n      <arg name=\"fieldName\" type=\"s\" direction=\"in\"/>\n"
         "      <arg name=\"value\" type=\"v\" direction=\"in\"/>"},
        {"<method name=\"SetProtectedValue\">"},
        // Dates as doubles, objects as paths, members of the bases included.
        {"<property name=\"timeCreated\" type=\"d\" access=\"read\"/>"},
        {"<property name=\"title\" type=\"s\" access=\"readwrite\"/>"},
        {"<property name=\"parentFolder\" type=\"o\" access=\"read\"/>"},
        {"<property name=\"id\" type=\"s\" access=\"read\"/>"},
        {"<method name=\"applyChanges\">"},
    };
    // The complete XML follows the missing piece in the message, which shows what was generated
    // instead.
    for (const auto& c : present)
        EXPECT_NE(record.find(c.Text), std::string::npos) << c.Text << "\n" << record;

    const std::string list = Xml("IFolderList");
    // The index arrives as a variant and the element leaves as an object path, not as a copy of
    // its data.
    EXPECT_NE(list.find("<method name=\"GetItems\">\n      <arg name=\"item\" type=\"v\" direction=\"in\"/>\n"
                        "      <arg name=\"result\" type=\"o\" direction=\"out\"/>"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("<property name=\"count\" type=\"i\" access=\"read\"/>"), std::string::npos);
    EXPECT_NE(list.find("<method name=\"remove\">"), std::string::npos);
    // Searching for the bare name rules out a method as well as a property.
    EXPECT_EQ(list.find("_NewEnum"), std::string::npos) << "the enumerator has no bus form";

    const std::string account = Xml("ISysAccount");
    // The access must be exactly "write": the password can be set over the bus but not read back.
    EXPECT_NE(account.find("<property name=\"password\" type=\"s\" access=\"write\"/>"), std::string::npos);
}

} // namespace
} // namespace kastelo::api
