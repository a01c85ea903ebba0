// Visibility of the runtime's published entry points (the library hides the
// rest) and of the standard exports of component servers.
#pragma once

#define SCOPE_COM_API __attribute__((visibility("default")))
