// The library tables: unique dispatch ids per interface, default interfaces, flags and the
// lookups a script relies on.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/TypeLib.h"

namespace kastelo::api
{
namespace
{

// Checks the description of the scripting library that KasteloTypeLib returns. Some tests walk the
// interfaces and classes for rules that hold across the tables, such as ids that do not clash and
// names that match. Others look up chosen members by name or id, or compare the order of members.
// AllMembers and the lookups take in inherited members, while an interface's Members field holds
// its own.
TEST(TypeLib, LibraryHeader)
{
    const auto& lib = KasteloTypeLib();
    EXPECT_EQ(lib.Name, "Kastelo_API");
    EXPECT_EQ(lib.HelpString, "Kastelo API Library");
    EXPECT_EQ(lib.MajorVersion, 1);
    EXPECT_EQ(lib.MinorVersion, 0);
    EXPECT_EQ(lib.Lcid, 1033u);
    EXPECT_EQ(lib.Interfaces.size(), 25u);
    EXPECT_EQ(lib.CoClasses.size(), 25u);
}

TEST(TypeLib, DispatchIdsAreUniquePerInterfaceAndKind)
{
    for (const TInterfaceInfo* i : KasteloTypeLib().Interfaces) {
        // The key pairs the id with whether the member is a write. A property's read and write may
        // thus share an id, but a read and a method with the same id clash.
        std::map<std::pair<TDispId, bool>, std::string> seen;
        std::map<std::string, TDispId> nameIds;
        for (const TTypeMember* m : AllMembers(*i)) {
            const bool put = m->Kind == TMemberKind::PropertyPut;
            const auto key = std::make_pair(m->DispId, put);
            EXPECT_TRUE(seen.emplace(key, std::string(m->Name)).second)
                << i->Name << ": dispatch id " << m->DispId << " twice (" << m->Name << ")";
            // A read and a write of one name share the id.
            auto [it, fresh] = nameIds.emplace(std::string(m->Name), m->DispId);
            // When the name is already there, emplace keeps the first entry and returns it, so a
            // later member of that name is compared with the id seen first.
            if (!fresh) {
                EXPECT_EQ(it->second, m->DispId) << i->Name << "." << m->Name;
            }
        }
    }
}

TEST(TypeLib, EveryCoClassHasItsInterfaceAsDefaultAndIdsAreDistinct)
{
    const auto& lib = KasteloTypeLib();
    std::set<std::string> guids;
    // The library id goes in first, so one set shows the library, class and interface ids to be
    // distinct from each other.
    guids.insert(GuidToRegString(lib.LibId));
    for (const TCoClassInfo* c : lib.CoClasses) {
        ASSERT_NE(c->DefaultInterface, nullptr) << c->Name;
        EXPECT_EQ(c->DefaultInterface->Name, "I" + std::string(c->Name));
        EXPECT_EQ(c->DefaultInterface->HelpString, "Dispatch interface for " + std::string(c->HelpString));
        EXPECT_EQ(c->Creatable, c->Name == "Connection") << c->Name;
        EXPECT_TRUE(guids.insert(GuidToRegString(c->Clsid)).second);
        // This also fails when two classes share a default interface, since its id would go in
        // twice.
        EXPECT_TRUE(guids.insert(GuidToRegString(c->DefaultInterface->Iid)).second);
    }
    EXPECT_EQ(InterfaceOf("IConnection").HelpString, "Dispatch interface for Kastelo Connection Object");
    EXPECT_EQ(InterfaceOf("IDataRecord").HelpString, "Dispatch interface for DataRecord Object");
}

TEST(TypeLib, MembersAsScriptsFindThem)
{
    struct Case {
        const char* Interface;
        const char* Name;
        TDispId Id;
        TMemberKind Kind;
        uint8_t Flags;
        size_t Params;
    } cases[] = {
        {"IDataList", "ITEMS", 0, TMemberKind::PropertyGet, 0, 1},
        {"IDataList", "_newenum", -4, TMemberKind::PropertyGet, 0, 0},
        {"IDataList", "open", 203, TMemberKind::Method, kFuncRestricted | kFuncHidden, 0},
        {"IDataList", "itemById", 206, TMemberKind::Method, kFuncRestricted | kFuncHidden, 1},
        {"IDataList", "itemExists", 208, TMemberKind::Method, 0, 1},
        {"IFieldList", "itemByCode", 401, TMemberKind::Method, kFuncRestricted | kFuncHidden, 1},
        {"IDataRecord", "value", 0, TMemberKind::PropertyGet, 0, 1},
        {"IFolderList", "parentFolder", 401, TMemberKind::PropertyGet, 0, 0}, // from IDbObjectList
        {"IFolderList", "applyChanges", 302, TMemberKind::Method, 0, 0},      // from IDataListEx
        {"IDatabase", "folderByPath", 403, TMemberKind::Method, 0, 1},        // from IFolder
        {"IDatabase", "clsName", 207, TMemberKind::PropertyGet, 0, 0},        // from IIdItem
        {"ISysAccount", "password", 401, TMemberKind::PropertyPut, 0, 1},     // write only
        {"IPermissionList", "get", 402, TMemberKind::Method, 0, 1},
        {"IPermissionList", "deny", 403, TMemberKind::Method, 0, 1},
        {"IConnection", "LOGON", 205, TMemberKind::Method, 0, 2},
    };
    for (const auto& c : cases) {
        // The lookup ignores case ("ITEMS", "LOGON") and searches base interfaces. Where a name
        // has both a read and a write, as IDataRecord's value does, the read is expected.
        const TTypeMember* m = FindMemberByName(InterfaceOf(c.Interface), c.Name);
        ASSERT_NE(m, nullptr) << c.Interface << "." << c.Name;
        EXPECT_EQ(m->DispId, c.Id) << c.Name;
        EXPECT_EQ(m->Kind, c.Kind) << c.Name;
        EXPECT_EQ(m->Flags, c.Flags) << c.Name;
        EXPECT_EQ(m->Params.size(), c.Params) << c.Name;
    }
    // parentFolder belongs to IDbObjectList, so IFolderList finds it and IDataList must not.
    EXPECT_EQ(FindMemberByName(InterfaceOf("IDataList"), "parentFolder"), nullptr);
    // IDataRecord.Value: read takes the field name, write adds the value.
    const TTypeMember* put = FindMemberByDispId(InterfaceOf("IDataRecord"), 0, DISPATCH_PROPERTYPUT);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->Params.size(), 2u);
    EXPECT_EQ(put->Params[0].Name, "fieldName");
}

TEST(TypeLib, SlotOrderOfTheMembers)
{
    std::vector<std::string> names;
    for (const auto& m : InterfaceOf("IFolder").Members)
        names.emplace_back(m.Name);
    // Comparing vectors covers order as well as content, so moving a member fails here even if its
    // dispatch id stays the same.
    EXPECT_EQ(names, (std::vector<std::string>{"folders", "records", "fields", "path", "newSearch",
                                               "folderByPath"}));
    names.clear();
    for (const auto& m : InterfaceOf("IIdItem").Members)
        names.emplace_back(m.Name);
    // "name" stands twice because its read and its write are separate entries, which the
    // uniqueness test accepts under one id.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "name", "applyChanges", "remove",
                                               "cancelChanges", "list", "clsName"}));
}

} // namespace
} // namespace kastelo::api
