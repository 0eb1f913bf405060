/* The C interface header compiles as C99 with -pedantic-errors on its own. */
#include "nk_rat/rat.h"

int nk_rat_c_header_check(void);
int nk_rat_c_header_check(void) {
  int32_t (*const exchanges[])(const char*, double*, size_t, size_t) = {rat_bacon_f64};
  int32_t (*const init)(const char*, int32_t) = rat_init;
  (void)exchanges;
  (void)init;
  return RAT_OK + RAT_ERROR - RAT_INTERNAL - 1;
}
