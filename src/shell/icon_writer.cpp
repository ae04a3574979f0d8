// Writes the brand mark at the size given as a PAM image on standard output, for
// tools/draw_icons.sh to turn into the packaging icons.

#include "brand_mark.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    int size = argc == 2 ? std::atoi(argv[1]) : 0;
    if (size < 16 || size > 1024) {
        std::fputs("usage: brindlecast-icon-writer SIZE (16 to 1024) > mark.pam\n", stderr);
        return 2;
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    brindlecast::draw_brand_mark(size, rgba);
    std::printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", size, size);
    return std::fwrite(rgba.data(), 1, rgba.size(), stdout) == rgba.size() ? 0 : 1;
}
