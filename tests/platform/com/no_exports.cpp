// A shared library that is no component server: it lacks DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int NotAServer() {
    return 42;
}
