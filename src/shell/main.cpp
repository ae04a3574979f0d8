#include "shell.hpp"

int main()
{
    return brindlecast::run();
}
