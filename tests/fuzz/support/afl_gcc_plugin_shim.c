/* Loads AFL++'s GCC plugin into a compiler whose version record differs
 * from the one the plugin was built against only in its configuration
 * string (a Debian point release of the same GCC): the plugin gets a copy
 * of the record carrying the configuration string stored in the plugin
 * itself. scripts/fuzz builds it as afl-gcc-pass.so in an AFL_PATH of its
 * own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct plugin_gcc_version {
  const char *basever, *datestamp, *devphase, *revision, *configuration_arguments;
};
typedef int (*plugin_init_fn)(void *info, struct plugin_gcc_version *version);

int plugin_is_GPL_compatible;

#ifndef REAL_PLUGIN
#define REAL_PLUGIN "/usr/lib/afl/afl-gcc-pass.so"
#endif

/* The first "../src/configure" text in the plugin's file, or NULL. */
static char *stored_configuration(void) {
  FILE *file = fopen(REAL_PLUGIN, "rb");
  if (!file) return NULL;
  static char data[1 << 22];
  size_t size = fread(data, 1, sizeof data - 1, file);
  fclose(file);
  data[size] = '\0';
  char *found = memmem(data, size, "../src/configure", 16);
  return found ? strdup(found) : NULL;
}

int plugin_init(void *info, struct plugin_gcc_version *version) {
  void *real = dlopen(REAL_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
  plugin_init_fn init = real ? (plugin_init_fn)dlsym(real, "plugin_init") : NULL;
  if (!init) {
    fprintf(stderr, "afl plugin shim: %s\n", dlerror());
    return 1;
  }
  struct plugin_gcc_version copy = *version;
  char *configuration = stored_configuration();
  if (configuration) copy.configuration_arguments = configuration;
  return init(info, &copy);
}
