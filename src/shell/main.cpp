#include "identity.hpp"
#include "shell.hpp"
#include "version.hpp"

#include <iostream>
#include <string_view>

int main(int argc, char** argv)
{
    // Answered before GTK starts, so that it needs no display.
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::cout << brindlecast::identity::window_title << ' ' << brindlecast::identity::version << '\n';
        return 0;
    }
    return brindlecast::run(argc, argv);
}
