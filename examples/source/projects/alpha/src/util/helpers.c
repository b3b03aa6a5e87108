/* Doubles an int; the caller keeps x within half of int's range. */
int twice(int x)
{
    return 2 * x;
}
