/* A 64-bit program's own library that carries the name of an old program's
 * stand-in (liboldrt.so.2): the program an old one starts must load this
 * file, not the stand-in, whatever the launcher preloads. */
int oldrt_child_answer(void)
{
    return 42;
}
