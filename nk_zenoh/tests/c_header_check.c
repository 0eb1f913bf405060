/* The C interface header compiles as C (C11) on its own. */
#include "nk_zenoh/nk_zenoh.h"

int nk_zenoh_c_header_check(void);
int nk_zenoh_c_header_check(void) {
  nkz_string s = {0, 0};
  nkz_get_options opts = {.has_payload = false, .priority = 5, .congestion_control = 1, .consolidation = 1};
  (void)opts;
  nkz_string_drop(&s);
  return NKZ_OK + (int)sizeof(nkz_reply) * 0;
}
