// The second process of CRegistry's two-process test: writes one text value through a CRegistry
// of its own, on the store it is given, and ends.
//   cregistry_writer STORE KEY NAME VALUE      (KEY below HKEY_LOCAL_MACHINE)
// Exit status 0 when SaveRegistryValue wrote the value, 1 when it did not, 2 on a usage error.
#include <clocale>
#include <cstdio>

#include "platform/registry/Registry.h"
#include "support/CRegistry.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: cregistry_writer STORE KEY NAME VALUE\n");
        return 2;
    }
    // Texts go to the registry in the locale's code page, as in the test that runs this.
    std::setlocale(LC_ALL, "");
    cvb::RegistrySetStorePath(argv[1]);
    CRegistry registry;
    return registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, argv[2], argv[3], argv[4]) == -1 ? 0 : 1;
}
