/* A statically linked program: nothing can be loaded into it. */
int main(void) { return 0; }
