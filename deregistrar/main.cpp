// Deregistrar: removes the previous generation's login item. Built under that generation's identity.
#include "deregistrar/Deregistrar.h"

#include <iostream>

#ifndef DEREGISTRAR_IDENTITY
#error "DEREGISTRAR_IDENTITY names the identity the program is built as"
#endif

int main(int argc, char** argv) {
    // The service is taken before the command line is looked at.
    std::vector<std::string> arguments(argv, argv + argc);
    return tarnvik::deregistrar::run(
        arguments, [] { return tarnvik::platform::mainAppService(DEREGISTRAR_IDENTITY); }, std::cout, std::cerr);
}
