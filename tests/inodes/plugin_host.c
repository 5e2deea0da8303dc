/* Loads the plugin named with dlopen and calls it, as programs load their
 * old plugins and mods. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PLUGIN\n", argv[0]);
        return 2;
    }
    void *plugin = dlopen(argv[1], RTLD_NOW);
    if (plugin == NULL) {
        printf("dlopen: %s\n", dlerror());
        return 1;
    }
    int (*answer)(void) = (int (*)(void))dlsym(plugin, "plugin_answer");
    printf("plugin: %d\n", answer != NULL ? answer() : -1);
    return 0;
}
