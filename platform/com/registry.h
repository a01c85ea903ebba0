// File-backed stand-in for the Windows registry, with the Win32 call names in
// a UTF-8 flavour (narrow strings, "\" separating key names, case-insensitive
// names that keep their case).
//
// HKEY_CURRENT_USER lives in $SCOPE_REGISTRY_USER, default
// $XDG_CONFIG_HOME/scopesuite/registry-user.json (~/.config when unset);
// HKEY_LOCAL_MACHINE in $SCOPE_REGISTRY_SYSTEM, default
// /var/lib/scopesuite/registry-system.json. HKEY_CLASSES_ROOT is the merged view
// of HKCU\Software\Classes over HKLM\Software\Classes: reads find the per-user
// key first; writes go to the per-user key when it exists, else to the machine's.
// Every change locks the file (flock on "<file>.lock"), re-reads it, writes a
// temporary file (0600) and renames it over the old one, so concurrent writers
// in several processes never lose or corrupt each other's keys. A file that
// cannot be parsed answers ERROR_BADDB and is never overwritten.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com/export.h"
#include "platform/com/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Calls answer ERROR_SUCCESS or a Win32 error code: ERROR_FILE_NOT_FOUND (no such key
// or value), ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_BAD_PATHNAME (empty
// key name component), ERROR_ACCESS_DENIED (handle lacks the access, or the file cannot
// be written), ERROR_KEY_DELETED (the handle's key is gone), ERROR_BADDB (unreadable
// file), ERROR_CANTWRITE, ERROR_MORE_DATA.

// Opens subKey of key, creating missing keys; *disposition tells which (may be null).
SCOPE_COM_API LONG RegCreateKeyEx(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                                  DWORD options, REGSAM access, const void* security, PHKEY result,
                                  DWORD* disposition);
// Opens an existing subKey (null or "" opens key itself again).
SCOPE_COM_API LONG RegOpenKeyEx(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                PHKEY result);
// Sets a value (null or "" name: the default value). REG_SZ data is UTF-8 text, its
// terminator optional; REG_DWORD 4 bytes, REG_QWORD 8 bytes, little-endian.
SCOPE_COM_API LONG RegSetValueEx(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD size);
// Reads a value. data null asks for the size only; a too small *size answers
// ERROR_MORE_DATA with the needed size. Strings come back terminated.
SCOPE_COM_API LONG RegQueryValueEx(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type,
                                   BYTE* data, DWORD* size);
SCOPE_COM_API LONG RegDeleteValue(HKEY key, LPCSTR valueName);
// Deletes subKey; ERROR_ACCESS_DENIED while it has sub-keys.
SCOPE_COM_API LONG RegDeleteKey(HKEY key, LPCSTR subKey);
// Deletes subKey with everything below it (null subKey: everything below key).
SCOPE_COM_API LONG RegDeleteTree(HKEY key, LPCSTR subKey);
// Name of the index-th sub-key (sorted); ERROR_NO_MORE_ITEMS past the end.
SCOPE_COM_API LONG RegEnumKeyEx(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD* reserved,
                                LPSTR keyClass, DWORD* classSize, void* lastWriteTime);
SCOPE_COM_API LONG RegEnumKey(HKEY key, DWORD index, LPSTR name, DWORD nameSize);
// Name (and type) of the index-th value; ERROR_NO_MORE_ITEMS past the end.
SCOPE_COM_API LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD* reserved,
                                DWORD* type, BYTE* data, DWORD* dataSize);
// Closes an opened key (the predefined roots need no closing).
SCOPE_COM_API LONG RegCloseKey(HKEY key);

namespace com::reg {

// The files in use for HKCU and HKLM (environment read at each call).
SCOPE_COM_API std::string userFile();
SCOPE_COM_API std::string systemFile();

// Convenience over the calls above, by root and "a\b\c" path.
SCOPE_COM_API LONG setString(HKEY root, const std::string& path, const std::string& name,
                             const std::string& value);
SCOPE_COM_API LONG setDword(HKEY root, const std::string& path, const std::string& name,
                            DWORD value);
// Creates the key (with no values) if missing.
SCOPE_COM_API LONG createKey(HKEY root, const std::string& path);
SCOPE_COM_API LONG getString(HKEY root, const std::string& path, const std::string& name,
                             std::string* value);
SCOPE_COM_API LONG getDword(HKEY root, const std::string& path, const std::string& name,
                            DWORD* value);
SCOPE_COM_API bool keyExists(HKEY root, const std::string& path);
SCOPE_COM_API LONG subKeys(HKEY root, const std::string& path, std::vector<std::string>* names);
SCOPE_COM_API LONG deleteTree(HKEY root, const std::string& path);

}  // namespace com::reg
