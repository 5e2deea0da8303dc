/* A plugin as old toolchains made them: it asks for an executable stack
 * (linked with -z execstack). */
int plugin_answer(void)
{
    return 42;
}
