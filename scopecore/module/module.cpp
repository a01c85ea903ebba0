// The ScopeCore module: the object map and the standard exports of an
// in-process component server. Nothing else leaves the library.
#include "platform/com/server.h"
#include "scopecore/com/co_device.h"
#include "scopecore/com/scopecore_idl.h"

namespace scopecore {
namespace {

const com::ServerInfo& scopeCoreServer() {
    static const com::ObjectEntry objects[] = {
        com::ObjectEntry{{CLSID_CoDevice, "CoDevice", "2.0"}, &createCoDevice},
    };
    static const com::ServerInfo info{objects, LIBID_ScopeCoreLib, 2, 0, 0x409, "ScopeCoreLib"};
    return info;
}

}  // namespace
}  // namespace scopecore

SCOPE_COM_SERVER_EXPORTS(scopecore::scopeCoreServer())
