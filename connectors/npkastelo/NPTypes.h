/*
 * Fixes the binary contract between a browser and a plug-in library, so that both sides agree on
 * offsets, integer widths and call signatures. The browser hands over NPNetscapeFuncs with its own
 * services and has NPPluginFuncs filled with the plug-in's entry points; an NPP ties the later
 * calls to one instance. Scripting runs through NPObject, whose class table supplies the
 * callbacks, with NPIdentifier for names and NPVariant for values. Nothing here executes, yet
 * reordering, resizing or dropping a table member makes the other side call through the wrong
 * slot.
 */
#pragma once
// The browser plug-in interface as far as this library uses it: the structures, the two function
// tables and the numbers, declared here with their standard names and the standard C layout.
#include <cstdint>

extern "C" {

typedef int16_t NPError;
typedef int16_t NPReason;
// A one-byte flag for the stream entry point. The scripting callbacks use bool instead, so the two
// are not to be swapped in a signature.
typedef unsigned char NPBool;
typedef char* NPMIMEType;
typedef char NPUTF8;
// An opaque token for a property or method name. The browser gives the same token for the same
// text, so tokens can be compared directly; utf8fromidentifier returns the text as a copy to be
// freed with memfree.
typedef void* NPIdentifier;

// One plug-in instance: pdata belongs to the plug-in, ndata to the browser.
typedef struct _NPP {
    // Set while newp runs and read back in later calls to find the object behind the instance.
    void* pdata;
    void* ndata;
} NPP_t;
typedef NPP_t* NPP;

// Edges rather than sizes, in the order top, left, bottom, right: {10, 20, 60, 120} is 100 wide
// and 50 high. The fields are unsigned, so a negative edge would wrap.
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable } NPWindowType;

typedef struct _NPWindow {
    // A native handle carried in a pointer-sized field; under X11 it is a window number and must
    // not be dereferenced.
    void* window;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void* ws_info;
    NPWindowType type;
} NPWindow;

typedef struct _NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    // The expected length in bytes, 0 when the browser does not know it, so it cannot serve as an
    // end-of-data test.
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    const char* headers;
} NPStream;

typedef struct _NPSavedData {
    int32_t len;
    // Has to come from the browser's memalloc, because the browser frees it.
    void* buf;
} NPSavedData;

// Left incomplete on purpose of the type system: it can be passed on by pointer, but not copied,
// measured or read.
typedef struct _NPPrint NPPrint;

// The length counts bytes, not characters, and no terminating zero is promised: "é" has UTF8Length
// 2. Copy by the length, not with strlen.
typedef struct _NPString {
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
} NPString;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

typedef enum {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6
} NPVariantType;

// The type selects the one union member that may be read; Void and Null have none. With 8-byte
// pointers the tag and its padding take 8 bytes and the string member 16, so argument arrays step
// by 24 bytes. A string or object in a result passes to the receiver, who gives it up with
// releasevariantvalue, while arguments stay the caller's.
typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

// Returns storage that begins with an NPObject but may be larger; deallocate has to free it in the
// matching way.
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The callee allocates the identifier array with memalloc and stores its length in count; the
// caller frees it.
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

// One table serves all objects of a class and each object keeps a pointer to it, so it must
// outlive them. The structVersion tells the browser how far the table reaches, as enumerate and
// construct are later additions.
struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// A larger script object must have this as its first part, since callbacks receive only an
// NPObject pointer and cast it back. The count is changed through retainobject and releaseobject,
// not by hand, so that deallocate runs when it reaches zero.
struct NPObject {
    NPClass* _class;
    uint32_t referenceCount;
};

// Error codes.
enum : NPError {
    // Zero is success, so a plain truth test of an NPError means failure.
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
    NPERR_MODULE_LOAD_FAILED_ERROR = 4,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
    NPERR_INVALID_PLUGIN_ERROR = 6,
    NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
    NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
};

// What the browser asks of the plug-in (only the one this library answers is named).
typedef enum { NPPVpluginScriptableNPObject = 15 } NPPVariable;
// What the plug-in asks of the browser.
typedef enum { NPNVnetscapeWindow = 3, NPNVWindowNPObject = 15 } NPNVariable;

// Plug-in entry points.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
// The plug-in writes its wanted delivery mode through stype before returning.
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                        uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
// Asked before data is delivered: the answer is how many bytes the plug-in can take now, and 0
// makes the browser try again later.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
// Returns the bytes consumed, which may be fewer than len: after taking 1000 of 4096 at offset 0,
// the next call starts at offset 1000. A negative result ends the stream with an error.
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
// The variable decides what ret_value points at; for the scriptable object it is an NPObject*
// slot, filled with a reference that the browser later releases.
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

typedef struct _NPPluginFuncs {
    // Table size in bytes. Two 16-bit fields and 4 bytes of padding put newp at offset 8 when
    // pointers have 8 bytes.
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // Holds its place in the layout; without it getvalue and setvalue would move up by one
    // pointer.
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

// Browser calls, in table order. Entries this library never calls are kept as untyped slots so
// that the ones it calls sit at their places.
typedef void* NPN_UnusedProcPtr;
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* ret_value);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);

typedef struct _NPNetscapeFuncs {
    // The bytes the browser really provides; an entry beyond this size must not be read or called.
    uint16_t size;
    uint16_t version;
    NPN_UnusedProcPtr geturl;
    NPN_UnusedProcPtr posturl;
    NPN_UnusedProcPtr requestread;
    NPN_UnusedProcPtr newstream;
    NPN_UnusedProcPtr write;
    NPN_UnusedProcPtr destroystream;
    NPN_UnusedProcPtr status;
    // Seven untyped slots come before it, so with 8-byte pointers it sits at 8 + 7 * 8 = 64.
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    // Pairs with memalloc; memory from malloc or new must not be passed here, nor browser memory
    // to free.
    NPN_MemFreeProcPtr memfree;
    NPN_UnusedProcPtr memflush;
    NPN_UnusedProcPtr reloadplugins;
    NPN_UnusedProcPtr getJavaEnv;
    NPN_UnusedProcPtr getJavaPeer;
    NPN_UnusedProcPtr geturlnotify;
    NPN_UnusedProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_UnusedProcPtr setvalue;
    NPN_UnusedProcPtr invalidaterect;
    NPN_UnusedProcPtr invalidateregion;
    NPN_UnusedProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    // One letter away from the entry above; being untyped, it cannot be called by mistake without
    // a cast.
    NPN_UnusedProcPtr getstringidentifiers;
    NPN_UnusedProcPtr getintidentifier;
    NPN_UnusedProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_UnusedProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
} NPNetscapeFuncs;

} // extern "C"

// The plug-in table version this library fills in.
inline constexpr uint16_t kNPPluginTableVersion = 19;
