// The library Kastelo_API as data: interfaces with their members in slot order, and coclasses.
#include "api/TypeLib.h"

namespace kastelo::api
{

namespace
{

// Flags for members that stay callable by id but are kept from macro languages and object
// browsers: open, itemByName, itemById and itemByCode.
constexpr uint8_t R = kFuncRestricted | kFuncHidden;

// Everything sits in one object because the entries point at each other. Each interface entry
// gives name, id, base interface, description and members; each member gives name, kind, dispatch
// id, parameters, result type, the interface name of an object result, and flags. Bases are linked
// by address and must stay where they are, so this object must not be copied or moved. Object
// results are linked by name as text, which lets IDbObject name IFolder before it is declared, but
// the compiler does not check the spelling.
struct TLibrary {
    // A readable and writable property takes two entries with the same dispatch id, told apart by
    // the kind; the write entry has one unnamed parameter and no result. Server and apiVersion
    // have no write entry. Note that port is text, not a number.
    TInterfaceInfo IConnection{
        "IConnection",
        {0xB2A590B2, 0xB070, 0x4857, {0xB1, 0xCE, 0xF8, 0xCF, 0x88, 0x5E, 0x63, 0x14}},
        nullptr,
        "Dispatch interface for Kastelo Connection Object",
        {
            {"connected", TMemberKind::PropertyGet, 201, {}, TAutoType::Boolean, {}, 0},
            {"connected", TMemberKind::PropertyPut, 201, {{"", TAutoType::Boolean}}, TAutoType::None, {}, 0},
            {"host", TMemberKind::PropertyGet, 202, {}, TAutoType::Text, {}, 0},
            {"host", TMemberKind::PropertyPut, 202, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"port", TMemberKind::PropertyGet, 203, {}, TAutoType::Text, {}, 0},
            {"port", TMemberKind::PropertyPut, 203, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"fingerprint", TMemberKind::PropertyGet, 204, {}, TAutoType::Text, {}, 0},
            {"fingerprint", TMemberKind::PropertyPut, 204, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"logon",
             TMemberKind::Method,
             205,
             {{"userName", TAutoType::Text}, {"password", TAutoType::Text}},
             TAutoType::None,
             {},
             0},
            {"Server", TMemberKind::PropertyGet, 206, {}, TAutoType::Interface, "IServer", 0},
            {"apiVersion", TMemberKind::PropertyGet, 207, {}, TAutoType::Integer, {}, 0},
        }};
    // The ids start at 201 again, as in IConnection. That is no clash, since an id has to be
    // unique just within one interface and its bases. The three members are read-only and lead to
    // the databases and the system accounts.
    TInterfaceInfo IServer{
        "IServer",
        {0x0909BCBC, 0xB6F7, 0x40DE, {0x91, 0x52, 0x99, 0x44, 0x8A, 0x10, 0x63, 0x73}},
        nullptr,
        "Dispatch interface for Server Object",
        {
            {"databases", TMemberKind::PropertyGet, 201, {}, TAutoType::Interface, "IDatabaseList", 0},
            {"version", TMemberKind::PropertyGet, 202, {}, TAutoType::Text, {}, 0},
            {"users", TMemberKind::PropertyGet, 203, {}, TAutoType::Interface, "ISysAccountList", 0},
        }};
    // The four properties have the names of the option fields in TRecordSearch, where ignoreCase_
    // and recursive_ start as true and exactMatch_ as false. The result of execute is declared as
    // IDataList, so the editing members of IDataListEx, such as newItem, are not part of what a
    // caller is promised.
    TInterfaceInfo IRecordSearch{
        "IRecordSearch",
        {0xD530B5D6, 0xC5D9, 0x4DB0, {0x85, 0xA8, 0xAD, 0x0A, 0x49, 0x1A, 0x1A, 0x9A}},
        nullptr,
        "Dispatch interface for RecordSearch Object",
        {
            {"ignoreCase", TMemberKind::PropertyGet, 201, {}, TAutoType::Boolean, {}, 0},
            {"ignoreCase", TMemberKind::PropertyPut, 201, {{"", TAutoType::Boolean}}, TAutoType::None, {}, 0},
            {"exactMatch", TMemberKind::PropertyGet, 202, {}, TAutoType::Boolean, {}, 0},
            {"exactMatch", TMemberKind::PropertyPut, 202, {{"", TAutoType::Boolean}}, TAutoType::None, {}, 0},
            {"text", TMemberKind::PropertyGet, 203, {}, TAutoType::Text, {}, 0},
            {"text", TMemberKind::PropertyPut, 203, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"recursive", TMemberKind::PropertyGet, 204, {}, TAutoType::Boolean, {}, 0},
            {"recursive", TMemberKind::PropertyPut, 204, {{"", TAutoType::Boolean}}, TAutoType::None, {}, 0},
            {"execute", TMemberKind::Method, 205, {}, TAutoType::Interface, "IDataList", 0},
        }};
    // The root of the item interfaces. Its ids 201 to 207 are inherited by every interface based
    // on it, so those number their own members from 301 up, apart from a default member at 0. The
    // id is read-only while the name can be set.
    TInterfaceInfo IIdItem{
        "IIdItem",
        {0x113B2588, 0x7E2C, 0x4F41, {0xB4, 0x4B, 0x21, 0x0E, 0x80, 0x52, 0xCF, 0x0E}},
        nullptr,
        "Dispatch interface for IdItem Object",
        {
            {"id", TMemberKind::PropertyGet, 201, {}, TAutoType::Text, {}, 0},
            {"name", TMemberKind::PropertyGet, 202, {}, TAutoType::Text, {}, 0},
            {"name", TMemberKind::PropertyPut, 202, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"applyChanges", TMemberKind::Method, 203, {}, TAutoType::None, {}, 0},
            {"remove", TMemberKind::Method, 204, {}, TAutoType::None, {}, 0},
            {"cancelChanges", TMemberKind::Method, 205, {}, TAutoType::None, {}, 0},
            {"list", TMemberKind::PropertyGet, 206, {}, TAutoType::Interface, "IDataList", 0},
            {"clsName", TMemberKind::PropertyGet, 207, {}, TAutoType::Text, {}, 0},
        }};
    // The root of the list interfaces. Two ids are fixed by OLE Automation: -4 marks the
    // enumerator that a For Each loop asks for, and 0 marks the default member, so a script can
    // write list(x) instead of list.items(x). The parameter of items and itemExists is a Variant,
    // while the restricted itemByName and itemById take text. Id 207 is not used here.
    TInterfaceInfo IDataList{"IDataList",
                             {0x2C86EFF6, 0xD1B9, 0x4672, {0xA4, 0xD7, 0x2F, 0x20, 0xAC, 0x35, 0xA0, 0xA2}},
                             nullptr,
                             "Dispatch interface for DataList Object",
                             {
                                 {"count", TMemberKind::PropertyGet, 201, {}, TAutoType::Integer, {}, 0},
                                 {"close", TMemberKind::Method, 202, {}, TAutoType::None, {}, 0},
                                 {"_NewEnum", TMemberKind::PropertyGet, -4, {}, TAutoType::Unknown, {}, 0},
                                 {"open", TMemberKind::Method, 203, {}, TAutoType::None, {}, R},
                                 {"refresh", TMemberKind::Method, 204, {}, TAutoType::None, {}, 0},
                                 {"itemByName",
                                  TMemberKind::Method,
                                  205,
                                  {{"itemName", TAutoType::Text}},
                                  TAutoType::Interface,
                                  "IIdItem",
                                  R},
                                 {"itemById",
                                  TMemberKind::Method,
                                  206,
                                  {{"itemId", TAutoType::Text}},
                                  TAutoType::Interface,
                                  "IIdItem",
                                  R},
                                 {"itemExists",
                                  TMemberKind::Method,
                                  208,
                                  {{"item", TAutoType::Variant}},
                                  TAutoType::Boolean,
                                  {},
                                  0},
                                 {"items",
                                  TMemberKind::PropertyGet,
                                  0,
                                  {{"item", TAutoType::Variant}},
                                  TAutoType::Interface,
                                  "IIdItem",
                                  0},
                             }};
    // Adds editing to IDataList, with ids from 301 so that they stay clear of the inherited 201 to
    // 208. Here remove takes the item and returns a Boolean, unlike the remove of IIdItem, which
    // has neither parameter nor result.
    TInterfaceInfo IDataListEx{
        "IDataListEx",
        {0x50545600, 0x24FE, 0x4643, {0xA4, 0x59, 0x35, 0x54, 0x23, 0x9D, 0x73, 0x70}},
        &IDataList,
        "Dispatch interface for DataListEx Object",
        {
            {"newItem",
             TMemberKind::Method,
             301,
             {{"itemName", TAutoType::Text}},
             TAutoType::Interface,
             "IIdItem",
             0},
            {"applyChanges", TMemberKind::Method, 302, {}, TAutoType::None, {}, 0},
            {"cancelChanges", TMemberKind::Method, 303, {}, TAutoType::None, {}, 0},
            {"hasChanges", TMemberKind::PropertyGet, 304, {}, TAutoType::Boolean, {}, 0},
            {"remove", TMemberKind::Method, 305, {{"item", TAutoType::Variant}}, TAutoType::Boolean, {}, 0},
            {"removeAll", TMemberKind::Method, 306, {}, TAutoType::None, {}, 0},
        }};
    // What folders, databases and records have in common. The interfaces named as results are
    // declared further down, which works because they are looked up by name. Its ids 301 to 303
    // are taken for IFolder and IDataRecord too.
    TInterfaceInfo IDbObject{
        "IDbObject",
        {0xB6311A21, 0x4A2D, 0x4F1C, {0xB0, 0x16, 0x1E, 0x4D, 0xC4, 0x2F, 0x8C, 0xD1}},
        &IIdItem,
        "Dispatch interface for DbObject Object",
        {
            {"users", TMemberKind::PropertyGet, 301, {}, TAutoType::Interface, "IDbAccountList", 0},
            {"parentFolder", TMemberKind::PropertyGet, 302, {}, TAutoType::Interface, "IFolder", 0},
            {"Database", TMemberKind::PropertyGet, 303, {}, TAutoType::Interface, "IDatabase", 0},
        }};
    // The order of the lines is the slot order and does not follow the ids: folders comes first
    // with 405 and fields third with 401. Do not sort them. IDataRecord is a sibling that uses the
    // same numbers for other members; 406 means records here and timeModified there.
    TInterfaceInfo IFolder{
        "IFolder",
        {0x30B0CEAC, 0xB915, 0x40AD, {0xA7, 0xB3, 0xAF, 0x07, 0x84, 0x53, 0xD6, 0x8F}},
        &IDbObject,
        "Dispatch interface for Folder Object",
        {
            {"folders", TMemberKind::PropertyGet, 405, {}, TAutoType::Interface, "IFolderList", 0},
            {"records", TMemberKind::PropertyGet, 406, {}, TAutoType::Interface, "IRecordList", 0},
            {"fields", TMemberKind::PropertyGet, 401, {}, TAutoType::Interface, "IFieldList", 0},
            {"path", TMemberKind::PropertyGet, 402, {}, TAutoType::Text, {}, 0},
            {"newSearch", TMemberKind::Method, 407, {}, TAutoType::Interface, "IRecordSearch", 0},
            {"folderByPath",
             TMemberKind::Method,
             403,
             {{"folderPath", TAutoType::Text}},
             TAutoType::Interface,
             "IFolder",
             0},
        }};
    // Based on IFolder, so a database can stand wherever a folder is expected; TRecordListEx
    // relies on the same relation when it starts its path walk at the database. The ids run up by
    // level: 2xx from IIdItem, 3xx from IDbObject, 4xx from IFolder, and 501 here.
    TInterfaceInfo IDatabase{
        "IDatabase",
        {0x0D541A52, 0x40AE, 0x433B, {0x9B, 0x41, 0xD6, 0x50, 0x49, 0xE9, 0x8C, 0x0B}},
        &IFolder,
        "Dispatch interface for Database Object",
        {
            {"Connection", TMemberKind::PropertyGet, 501, {}, TAutoType::Interface, "IConnection", 0},
        }};
    // The ids here are the case labels of TDataRecord::DoInvoke, so a new member needs a line here
    // and a case there. Value has id 0 and is the default member: record("Login") reads it. In the
    // write entries the field name comes first and the new value last, the order in which DoInvoke
    // reads Args[0] and Args[1]. modifiedBy is text and is answered from the user_name column.
    TInterfaceInfo IDataRecord{
        "IDataRecord",
        {0xB1B189F9, 0x7CC5, 0x4FC5, {0x95, 0x09, 0xE4, 0xCE, 0xCB, 0xFF, 0x42, 0x64}},
        &IDbObject,
        "Dispatch interface for DataRecord Object",
        {
            {"title", TMemberKind::PropertyGet, 402, {}, TAutoType::Text, {}, 0},
            {"title", TMemberKind::PropertyPut, 402, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"fields", TMemberKind::PropertyGet, 405, {}, TAutoType::Interface, "IFieldList", 0},
            {"Value",
             TMemberKind::PropertyGet,
             0,
             {{"fieldName", TAutoType::Text}},
             TAutoType::Variant,
             {},
             0},
            {"Value",
             TMemberKind::PropertyPut,
             0,
             {{"fieldName", TAutoType::Text}, {"", TAutoType::Variant}},
             TAutoType::None,
             {},
             0},
            {"protectedValue",
             TMemberKind::PropertyGet,
             401,
             {{"fieldName", TAutoType::Text}},
             TAutoType::Variant,
             {},
             0},
            {"protectedValue",
             TMemberKind::PropertyPut,
             401,
             {{"fieldName", TAutoType::Text}, {"", TAutoType::Variant}},
             TAutoType::None,
             {},
             0},
            {"timeCreated", TMemberKind::PropertyGet, 403, {}, TAutoType::Date, {}, 0},
            {"timeModified", TMemberKind::PropertyGet, 406, {}, TAutoType::Date, {}, 0},
            {"modifiedBy", TMemberKind::PropertyGet, 407, {}, TAutoType::Text, {}, 0},
        }};
    // Brings the folder link to the lists of database objects. With 2xx used by IDataList and 3xx
    // by IDataListEx, its one member has 401, and IRecordList goes on at 501.
    TInterfaceInfo IDbObjectList{
        "IDbObjectList",
        {0x1AA86632, 0x3EE7, 0x4E9A, {0xB4, 0xA2, 0xC2, 0xA8, 0xFF, 0x48, 0xE9, 0xF6}},
        &IDataListEx,
        "Dispatch interface for DbObjectList Object",
        {
            {"parentFolder", TMemberKind::PropertyGet, 401, {}, TAutoType::Interface, "IFolder", 0},
        }};
    // Has no members of its own; all come from its bases. It still needs its entry, because
    // IServer.databases names it as the result type.
    TInterfaceInfo IDatabaseList{
        "IDatabaseList",
        {0xC07599DF, 0xF477, 0x4C10, {0xB6, 0xBD, 0x94, 0xF5, 0x0F, 0xDA, 0x90, 0xA6}},
        &IDbObjectList,
        "Dispatch interface for DatabaseList Object",
        {}};
    // Also without members of its own. IFolder.folders names it as its result.
    TInterfaceInfo IFolderList{"IFolderList",
                               {0xDCEDEEF9, 0x4204, 0x497B, {0x9C, 0xF2, 0x0C, 0x4D, 0x0F, 0xE3, 0x03, 0x06}},
                               &IDbObjectList,
                               "Dispatch interface for FolderList Object",
                               {}};
    // Id 501 is answered in TRecordList::DoInvoke, which hands both arguments on as text. The
    // result is declared as IDataRecord, while the inherited items is declared as IIdItem. A
    // search with the '?' prefix may give a null object.
    TInterfaceInfo IRecordList{"IRecordList",
                               {0x92B7BC66, 0x0822, 0x46A6, {0x9F, 0x18, 0xB0, 0xB6, 0x40, 0xEC, 0x78, 0x18}},
                               &IDbObjectList,
                               "Dispatch interface for RecordList Object",
                               {
                                   {"itemByValue",
                                    TMemberKind::Method,
                                    501,
                                    {{"fieldName", TAutoType::Text}, {"Value", TAutoType::Text}},
                                    TAutoType::Interface,
                                    "IDataRecord",
                                    0},
                               }};
    // Describes a column of a record list. A script passes the inherited name to Value, and
    // TRecordList::ResolveColumn turns it into the code, which is the column in the dataset.
    // isProtected decides whether protectedValue asks the server. Neither member can be set, but
    // the inherited name has a write entry.
    TInterfaceInfo IDataField{
        "IDataField",
        {0xE7EF27A5, 0x9319, 0x4EFE, {0x87, 0x70, 0x7E, 0x4D, 0x27, 0xB4, 0x7D, 0x59}},
        &IIdItem,
        "Dispatch interface for DataField Object",
        {
            {"code", TMemberKind::PropertyGet, 301, {}, TAutoType::Text, {}, 0},
            {"isProtected", TMemberKind::PropertyGet, 302, {}, TAutoType::Boolean, {}, 0},
        }};
    // Based on IDataList and not on IDataListEx, so it offers no newItem, remove or applyChanges.
    // itemByCode carries the restricted and hidden flags; the ids 3xx stay unused on this branch.
    TInterfaceInfo IFieldList{"IFieldList",
                              {0xF8EBE844, 0x3E15, 0x4D49, {0x8C, 0x22, 0x20, 0xA8, 0xF0, 0xFD, 0xC3, 0x5C}},
                              &IDataList,
                              "Dispatch interface for FieldList Object",
                              {
                                  {"itemByCode",
                                   TMemberKind::Method,
                                   401,
                                   {{"code", TAutoType::Text}},
                                   TAutoType::Interface,
                                   "IDataField",
                                   R},
                              }};
    // The common part of ISysAccount and IDbAccount. The account and authentication types are
    // passed as text, not as numbers. The ids jump from 301 to 304, so a new member should not
    // take for granted that they are consecutive.
    TInterfaceInfo IAccount{
        "IAccount",
        {0x14B0F735, 0xA29E, 0x40A4, {0x9A, 0xD6, 0x85, 0x6C, 0x46, 0x8B, 0xD8, 0x53}},
        &IIdItem,
        "Dispatch interface for Account Object",
        {
            {"fullName", TMemberKind::PropertyGet, 301, {}, TAutoType::Text, {}, 0},
            {"fullName", TMemberKind::PropertyPut, 301, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"accountType", TMemberKind::PropertyGet, 304, {}, TAutoType::Text, {}, 0},
            {"accountType", TMemberKind::PropertyPut, 304, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"authType", TMemberKind::PropertyGet, 305, {}, TAutoType::Text, {}, 0},
            {"authType", TMemberKind::PropertyPut, 305, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
        }};
    // password has a write entry and no read entry, so a script can set it but not get it back.
    // Its id 401 stands after 402 in slot order. members and memberOf are the two directions of
    // membership and share the type IMemberList.
    TInterfaceInfo ISysAccount{
        "ISysAccount",
        {0x2B3D9925, 0x76A2, 0x442B, {0xAE, 0x9E, 0x1E, 0x6E, 0x72, 0x0C, 0xE7, 0x34}},
        &IAccount,
        "Dispatch interface for SysAccount Object",
        {
            {"description", TMemberKind::PropertyGet, 402, {}, TAutoType::Text, {}, 0},
            {"description", TMemberKind::PropertyPut, 402, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"password", TMemberKind::PropertyPut, 401, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"members", TMemberKind::PropertyGet, 403, {}, TAutoType::Interface, "IMemberList", 0},
            {"memberOf", TMemberKind::PropertyGet, 404, {}, TAutoType::Interface, "IMemberList", 0},
            {"permissions", TMemberKind::PropertyGet, 405, {}, TAutoType::Interface, "IPermissionList", 0},
        }};
    // Takes all its members from IDataListEx and IDataList. It does not go through IDbObjectList,
    // so it has no parentFolder.
    TInterfaceInfo ISysAccountList{
        "ISysAccountList",
        {0x9AA3D04E, 0x0A99, 0x4ED1, {0xB8, 0x52, 0x6C, 0x81, 0x28, 0xD2, 0xB9, 0x0B}},
        &IDataListEx,
        "Dispatch interface for SysAccountList Object",
        {}};
    // add takes an account as a Variant and returns it as IAccount, the general account interface.
    // It exists beside the inherited newItem, which takes a name as text.
    TInterfaceInfo IMemberList{"IMemberList",
                               {0xC83D0161, 0xABEB, 0x4EA1, {0xB5, 0x37, 0x9B, 0x46, 0xE0, 0x08, 0x5A, 0x80}},
                               &IDataListEx,
                               "Dispatch interface for MemberList Object",
                               {
                                   {"add",
                                    TMemberKind::Method,
                                    401,
                                    {{"Account", TAutoType::Variant}},
                                    TAutoType::Interface,
                                    "IAccount",
                                    0},
                               }};
    // permissions has id 401 here and 405 in ISysAccount, although both return IPermissionList.
    // Code that works by id must therefore know which kind of account it holds.
    TInterfaceInfo IDbAccount{
        "IDbAccount",
        {0x627A18B9, 0x6FAF, 0x4A66, {0xA1, 0x30, 0xD7, 0xD2, 0xA2, 0x31, 0x08, 0x9D}},
        &IAccount,
        "Dispatch interface for DbAccount Object",
        {
            {"permissions", TMemberKind::PropertyGet, 401, {}, TAutoType::Interface, "IPermissionList", 0},
        }};
    // The result type of IDbObject.users. parentObject is declared as IDbObject, which covers
    // folders, databases and records alike. The two flags can be read and set; revertToInherited
    // and resetChildPermissions take no arguments and return nothing, so a caller learns of a
    // failure through the error of the call.
    TInterfaceInfo IDbAccountList{
        "IDbAccountList",
        {0x0604971B, 0x8BAB, 0x4F52, {0x96, 0x67, 0xA6, 0xB8, 0xED, 0xD9, 0x75, 0x32}},
        &IDataListEx,
        "Dispatch interface for DbAccountList Object",
        {
            {"add",
             TMemberKind::Method,
             401,
             {{"Account", TAutoType::Variant}},
             TAutoType::Interface,
             "IDbAccount",
             0},
            {"inheritPermissions", TMemberKind::PropertyGet, 402, {}, TAutoType::Boolean, {}, 0},
            {"inheritPermissions",
             TMemberKind::PropertyPut,
             402,
             {{"", TAutoType::Boolean}},
             TAutoType::None,
             {},
             0},
            {"parentObject", TMemberKind::PropertyGet, 403, {}, TAutoType::Interface, "IDbObject", 0},
            {"advancedPermissions", TMemberKind::PropertyGet, 404, {}, TAutoType::Boolean, {}, 0},
            {"advancedPermissions",
             TMemberKind::PropertyPut,
             404,
             {{"", TAutoType::Boolean}},
             TAutoType::None,
             {},
             0},
            {"revertToInherited", TMemberKind::Method, 405, {}, TAutoType::None, {}, 0},
            {"resetChildPermissions", TMemberKind::Method, 406, {}, TAutoType::None, {}, 0},
        }};
    // Value is the default member with id 0, so a script can read or assign the permission object
    // itself as text. No member in this library is declared to return IPermission; the items of a
    // permission list are declared as IIdItem.
    TInterfaceInfo IPermission{
        "IPermission",
        {0x73839977, 0x3364, 0x4FFC, {0xB0, 0x60, 0x1A, 0x55, 0x7D, 0x18, 0xA3, 0x64}},
        &IIdItem,
        "Dispatch interface for Permission Object",
        {
            {"Value", TMemberKind::PropertyGet, 0, {}, TAutoType::Text, {}, 0},
            {"Value", TMemberKind::PropertyPut, 0, {{"", TAutoType::Text}}, TAutoType::None, {}, 0},
        }};
    // Adds one read-only flag to IPermission. The id 401 leaves the 3xx range free for
    // IPermission.
    TInterfaceInfo IDbPermission{
        "IDbPermission",
        {0xC87CB0A0, 0x320B, 0x4512, {0x89, 0xB9, 0x87, 0x78, 0x79, 0x6C, 0xE6, 0x6D}},
        &IPermission,
        "Dispatch interface for DbPermission Object",
        {
            {"isInherited", TMemberKind::PropertyGet, 401, {}, TAutoType::Boolean, {}, 0},
        }};
    // Works by permission name: grant and deny return nothing, get returns text. The slot order is
    // 401, 403, 402, 404 and must not be sorted by id. Account is declared as IAccount, the base
    // of both account kinds, because system accounts and database accounts both return this list.
    TInterfaceInfo IPermissionList{
        "IPermissionList",
        {0x3F0F9218, 0x3795, 0x4CF4, {0x96, 0x45, 0x55, 0x76, 0xB4, 0x81, 0x5F, 0x62}},
        &IDataListEx,
        "Dispatch interface for PermissionList Object",
        {
            {"grant",
             TMemberKind::Method,
             401,
             {{"permissionName", TAutoType::Text}},
             TAutoType::None,
             {},
             0},
            {"deny", TMemberKind::Method, 403, {{"permissionName", TAutoType::Text}}, TAutoType::None, {}, 0},
            {"get", TMemberKind::Method, 402, {{"permissionName", TAutoType::Text}}, TAutoType::Text, {}, 0},
            {"Account", TMemberKind::PropertyGet, 404, {}, TAutoType::Interface, "IAccount", 0},
        }};
    TCoClassInfo CConnection{"Connection",
                             {0x06A79AAA, 0x5BF0, 0x4D4E, {0x94, 0x30, 0x73, 0x53, 0xD2, 0x61, 0x86, 0x45}},
                             &IConnection,
                             "Kastelo Connection Object",
                             true};
    // Obtained through IConnection.Server. The class id differs from the interface id of IServer;
    // the two must not be mixed up when entries are copied.
    TCoClassInfo CServer{"Server",
                         {0x3F53A44B, 0xA803, 0x4929, {0x89, 0x56, 0xB8, 0x32, 0xCA, 0xF9, 0x25, 0x59}},
                         &IServer,
                         "Server Object",
                         false};
    // The class for the plain list interface. IRecordSearch.execute and IIdItem.list are declared
    // to return IDataList, so scripts can meet a list without knowing a more exact type.
    TCoClassInfo CDataList{"DataList",
                           {0x4679679D, 0x072F, 0x43DB, {0x99, 0x11, 0x68, 0x9B, 0x98, 0xF3, 0x5D, 0x9A}},
                           &IDataList,
                           "DataList Object",
                           false};
    // No member in this library is declared to return IDataListEx itself; the interface serves as
    // the base of the editable lists.
    TCoClassInfo CDataListEx{"DataListEx",
                             {0xAEB909E8, 0x9258, 0x4A8C, {0xB8, 0xCB, 0xAF, 0xF8, 0x3A, 0x83, 0xD3, 0x25}},
                             &IDataListEx,
                             "DataListEx Object",
                             false};
    TCoClassInfo CIdItem{"IdItem",
                         {0x22588B71, 0xD96E, 0x4EDD, {0x8C, 0xCF, 0xB5, 0xA4, 0xC1, 0xEA, 0x9D, 0xC0}},
                         &IIdItem,
                         "IdItem Object",
                         false};
    // Like IdItem, a class for an interface that others build on: Folder, Database and DataRecord
    // each have their own entry with a richer default interface.
    TCoClassInfo CDbObject{"DbObject",
                           {0xD7F39F07, 0x5D35, 0x46FC, {0xAE, 0x33, 0x7B, 0x92, 0xA7, 0x46, 0x64, 0x64}},
                           &IDbObject,
                           "DbObject Object",
                           false};
    TCoClassInfo CDbObjectList{"DbObjectList",
                               {0xBCF6DCC5, 0x0C63, 0x4486, {0x86, 0xC7, 0x30, 0x4C, 0x5F, 0x08, 0xB5, 0x91}},
                               &IDbObjectList,
                               "DbObjectList Object",
                               false};
    TCoClassInfo CFolder{"Folder",
                         {0x593E7608, 0x8988, 0x48C3, {0x9C, 0xD5, 0x83, 0xB9, 0x45, 0x9F, 0x04, 0xF1}},
                         &IFolder,
                         "Folder Object",
                         false};
    TCoClassInfo CFolderList{"FolderList",
                             {0xB1FFCB8C, 0x88C0, 0x46C2, {0xAF, 0xE8, 0xA2, 0x39, 0xB3, 0x20, 0x0C, 0xC2}},
                             &IFolderList,
                             "FolderList Object",
                             false};
    // The default interface IDatabase brings in the members of IFolder, IDbObject and IIdItem
    // through its chain of bases, so none of them is repeated.
    TCoClassInfo CDatabase{"Database",
                           {0x86E1448A, 0x3CBD, 0x4DA0, {0x90, 0xBE, 0x42, 0x93, 0x3F, 0xF4, 0x28, 0x1E}},
                           &IDatabase,
                           "Database Object",
                           false};
    TCoClassInfo CDatabaseList{"DatabaseList",
                               {0xABFB6DB3, 0xE94D, 0x47AD, {0x84, 0x67, 0x61, 0x11, 0xC8, 0xB5, 0xFE, 0xCD}},
                               &IDatabaseList,
                               "DatabaseList Object",
                               false};
    // The name is the text that TDataRecord passes to its base class in the constructor. Change
    // both together.
    TCoClassInfo CDataRecord{"DataRecord",
                             {0x5DDEC374, 0x373A, 0x4B2F, {0xB0, 0xE8, 0x13, 0x15, 0x5E, 0xDC, 0xC6, 0x6A}},
                             &IDataRecord,
                             "DataRecord Object",
                             false};
    // TRecordList passes this name to its base class. TRecordListEx is built through the same
    // constructor, so the lists within search results carry the class name RecordList too.
    TCoClassInfo CRecordList{"RecordList",
                             {0x9671D687, 0x054A, 0x4F96, {0xB1, 0xFA, 0xBD, 0xA0, 0x46, 0x54, 0x5E, 0xD5}},
                             &IRecordList,
                             "RecordList Object",
                             false};
    TCoClassInfo CDataField{"DataField",
                            {0x5D3AA931, 0x8573, 0x40E0, {0xB1, 0x04, 0xA3, 0xF2, 0x7D, 0x3D, 0xEF, 0xF6}},
                            &IDataField,
                            "DataField Object",
                            false};
    TCoClassInfo CFieldList{"FieldList",
                            {0xC9070662, 0x1384, 0x48F4, {0x98, 0x57, 0xC6, 0xC2, 0x83, 0x20, 0xB7, 0xA3}},
                            &IFieldList,
                            "FieldList Object",
                            false};
    // Obtained from IFolder.newSearch, and so also from a database, which inherits that method.
    TCoClassInfo CRecordSearch{"RecordSearch",
                               {0xEF2BF713, 0x8D96, 0x4C88, {0xB7, 0x15, 0x37, 0x38, 0x93, 0xDF, 0x57, 0xBC}},
                               &IRecordSearch,
                               "RecordSearch Object",
                               false};
    TCoClassInfo CAccount{"Account",
                          {0x37FE2024, 0x58BE, 0x46C2, {0xB7, 0xD3, 0xB4, 0x45, 0x80, 0x7F, 0x0D, 0x3D}},
                          &IAccount,
                          "Account Object",
                          false};
    // SysAccount and DbAccount are separate classes on separate branches below IAccount. Neither
    // interface contains the other's own members.
    TCoClassInfo CSysAccount{"SysAccount",
                             {0xEAD6B0D1, 0xE31E, 0x4BDD, {0x9D, 0x81, 0x9B, 0x89, 0xB5, 0xBA, 0x22, 0xB5}},
                             &ISysAccount,
                             "SysAccount Object",
                             false};
    TCoClassInfo CSysAccountList{
        "SysAccountList",
        {0x545BA80D, 0xD894, 0x473C, {0x98, 0x76, 0xDA, 0x92, 0x31, 0xB7, 0xFE, 0x9F}},
        &ISysAccountList,
        "SysAccountList Object",
        false};
    TCoClassInfo CMemberList{"MemberList",
                             {0xC7AA7BC4, 0x887E, 0x4145, {0x97, 0xA1, 0x3B, 0x6C, 0xDB, 0xD6, 0xE3, 0x67}},
                             &IMemberList,
                             "MemberList Object",
                             false};
    TCoClassInfo CPermission{"Permission",
                             {0xC19B0C6D, 0xD479, 0x4CDF, {0x9C, 0x8F, 0xCD, 0x48, 0xC5, 0x38, 0x9B, 0x0F}},
                             &IPermission,
                             "Permission Object",
                             false};
    // One class serves both kinds of account, since ISysAccount.permissions and
    // IDbAccount.permissions name the same interface.
    TCoClassInfo CPermissionList{
        "PermissionList",
        {0x79E2CECE, 0x0E7F, 0x4B24, {0x91, 0x84, 0x21, 0x6A, 0x95, 0x12, 0x55, 0x4F}},
        &IPermissionList,
        "PermissionList Object",
        false};
    TCoClassInfo CDbAccountList{
        "DbAccountList",
        {0x8B32FF22, 0xE6FF, 0x4C79, {0xA0, 0x58, 0x0A, 0x60, 0x2A, 0xCF, 0x48, 0xD9}},
        &IDbAccountList,
        "DbAccountList Object",
        false};
    TCoClassInfo CDbAccount{"DbAccount",
                            {0xEF9F0E39, 0xA82E, 0x479F, {0xB5, 0x48, 0x2C, 0xBC, 0xF2, 0xFD, 0x23, 0xF8}},
                            &IDbAccount,
                            "DbAccount Object",
                            false};
    // Its default interface adds isInherited to what the Permission class offers, and keeps Value
    // as the default member.
    TCoClassInfo CDbPermission{"DbPermission",
                               {0x6235673F, 0x10A4, 0x4C22, {0x8F, 0x1C, 0xF0, 0x87, 0xF9, 0xE0, 0x7D, 0x75}},
                               &IDbPermission,
                               "DbPermission Object",
                               false};
    // CoClassOf and InterfaceOf search this entry, so a new interface or coclass must be added to
    // the lists here as well as declared above. Both lists follow the order of declaration; an
    // entry put in the middle shifts the index of those after it. Lib stands last in the struct,
    // after everything whose address it takes.
    TTypeLibInfo Lib{kLibraryName,
                     {0xD2F0CCD4, 0x25D6, 0x40EE, {0x8E, 0xF6, 0x01, 0x6F, 0xEC, 0x96, 0x9C, 0xED}},
                     "Kastelo API Library",
                     1,
                     0,
                     1033,
                     {&IConnection,   &IServer,        &IRecordSearch, &IIdItem,         &IDataList,
                      &IDataListEx,   &IDbObject,      &IFolder,       &IDatabase,       &IDataRecord,
                      &IDbObjectList, &IDatabaseList,  &IFolderList,   &IRecordList,     &IDataField,
                      &IFieldList,    &IAccount,       &ISysAccount,   &ISysAccountList, &IMemberList,
                      &IDbAccount,    &IDbAccountList, &IPermission,   &IDbPermission,   &IPermissionList},
                     {&CConnection,   &CServer,         &CDataList,      &CDataListEx,     &CIdItem,
                      &CDbObject,     &CDbObjectList,   &CFolder,        &CFolderList,     &CDatabase,
                      &CDatabaseList, &CDataRecord,     &CRecordList,    &CDataField,      &CFieldList,
                      &CRecordSearch, &CAccount,        &CSysAccount,    &CSysAccountList, &CMemberList,
                      &CPermission,   &CPermissionList, &CDbAccountList, &CDbAccount,      &CDbPermission}};
};

// The static is built on the first call, once even if several threads arrive together, and then
// stays at one address. That keeps the pointers between the entries valid and avoids any
// dependence on the order in which other files' globals are set up.
const TLibrary& Library()
{
    static const TLibrary lib;
    return lib;
}

} // namespace

// The reference stays valid until the program's statics are destroyed, so callers may keep it and
// need not free anything.
const TTypeLibInfo& KasteloTypeLib()
{
    return Library().Lib;
}

// Finds a class by its name in the library, for example "Folder". An unknown name throws rather
// than giving null, so callers can use the reference at once.
const TCoClassInfo& CoClassOf(std::string_view Name)
{
    const TCoClassInfo* c = Library().Lib.FindCoClass(Name);
    // The name is copied into a std::string because a string_view cannot be joined to text with +.
    // The error code is the COM one for a class that is not available.
    if (!c) throw EOleException("Unknown class " + std::string(Name) + ".", CLASS_E_CLASSNOTAVAILABLE);
    return *c;
}

// The counterpart for interfaces, whose names start with I: "IFolder" is found here and "Folder"
// is not. A misspelt result type in the tables above would fail here when it is looked up, with
// E_NOINTERFACE.
const TInterfaceInfo& InterfaceOf(std::string_view Name)
{
    const TInterfaceInfo* i = Library().Lib.FindInterface(Name);
    if (!i) throw EOleException("Unknown interface " + std::string(Name) + ".", E_NOINTERFACE);
    return *i;
}

} // namespace kastelo::api
