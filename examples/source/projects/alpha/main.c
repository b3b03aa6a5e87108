/*
 * Prints the single line "alpha" and exits with status 0.
 */
#include <stdio.h>

int main(void)
{
    puts("alpha");
    return 0;
}
