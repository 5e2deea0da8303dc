/* A library that needs no C library: the loader's cache flags it "ELF"
 * without the C library's mark, and the i386 loader still takes it. */
int no_libc_answer(void)
{
    return 42;
}
