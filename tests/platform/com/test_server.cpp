// The in-process server the runtime tests create classes from.
#include "tests/platform/com/test_calc.h"

namespace {

const com::ServerInfo& testServer() {
    static const com::ObjectEntry objects[] = {
        com::ObjectEntry::of<CTestCalc>({CLSID_TestCalc, "TestCalc", "2.0"}),
        com::ObjectEntry::of<CTestLonely>({.clsid = CLSID_TestLonely,
                                           .name = "TestLonely",
                                           .progId = "ScopeTest.Lonely.1",
                                           .versionIndependentProgId = "ScopeTest.Lonely"}),
    };
    static const com::ServerInfo info{objects, LIBID_TestLib, 1, 0, 0x409, "TestLib"};
    return info;
}

}  // namespace

SCOPE_COM_SERVER_EXPORTS(testServer())

// How many CTestCalc objects of this module are alive (for the unload tests).
extern "C" SCOPE_COM_API int TestServerLiveObjects() {
    return testCalcLiveCount();
}
