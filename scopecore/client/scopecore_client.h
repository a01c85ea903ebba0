// What every client program of ScopeCore does to get its objects: create them
// by class id through the component runtime and, on a first start where the
// classes are not registered yet, register ScopeCore for the current user.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/types.h"

namespace scopecore::client {

class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// libscopecore.so of this installation: $SCOPECORE_LIBRARY, else beside the
// running program's lib folder.
std::string scopecoreLibraryPath();

// Registers ScopeCore for the current user (DllInstall with "user").
// Throws ClientError with a one-line reason.
void registerForUser(const std::string& libraryPath);

// CoCreateInstance of an in-process class; when the class is not registered,
// registers ScopeCore for the user once and tries again. `registeredNote`
// receives a line saying so when that happened. Throws ClientError.
HRESULT createObject(const CLSID& clsid, const IID& iid, void** out, std::string* registeredNote);

std::string hresultText(HRESULT hr);

}  // namespace scopecore::client
