// Opens one URL through the system's workspace as the user running it; prints the answer.

#include "platform/Workspace.h"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: workspace-open URL\n";
        return 2;
    }
    tarnvik::SystemWorkspace workspace;
    const bool opened = workspace.open(argv[1]);
    std::cout << (opened ? "opened" : "refused") << std::endl;
    return opened ? 0 : 1;
}
