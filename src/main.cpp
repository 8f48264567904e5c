#include <cstdio>

int main()
{
    std::fputs("The window is not part of this build.\n", stderr);
    return 1;
}
