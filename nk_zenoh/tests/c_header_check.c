/* The C interface header compiles as C (C11) on its own, and the C compiler's layout of its structs,
 * which binding_test.cpp compares with the binding's own (nkz_layout). */
#include <stddef.h>

#include "nk_zenoh/nk_zenoh.h"

/* Each entry pairs a label with a number taken from the C compiler: either a struct's size or one
   field's byte offset within its struct. */
typedef struct nk_zenoh_c_layout_entry {
  const char* name;
  size_t value;
} nk_zenoh_c_layout_entry;

/* Adjacent string literals join, so NKZ_SIZE(nkz_view) becomes {"sizeof nkz_view",
   sizeof(nkz_view)} and NKZ_FIELD(nkz_sample, key) becomes {"nkz_sample.key", offsetof(nkz_sample,
   key)}. */
#define NKZ_SIZE(T) {"sizeof " #T, sizeof(T)}
#define NKZ_FIELD(T, f) {#T "." #f, offsetof(T, f)}

/* Non-static, so the table has external linkage and can be read from outside this file. For each
   struct, its size entry comes first and is followed by its fields in the order listed. */
const nk_zenoh_c_layout_entry nk_zenoh_c_layout[] = {
    NKZ_SIZE(nkz_string),
    NKZ_FIELD(nkz_string, data),
    NKZ_FIELD(nkz_string, len),
    NKZ_SIZE(nkz_view),
    NKZ_FIELD(nkz_view, data),
    NKZ_FIELD(nkz_view, len),
    NKZ_SIZE(nkz_bytes),
    NKZ_FIELD(nkz_bytes, opaque),
    NKZ_SIZE(nkz_put_options),
    NKZ_FIELD(nkz_put_options, congestion_control),
    NKZ_FIELD(nkz_put_options, priority),
    NKZ_FIELD(nkz_put_options, reliability),
    NKZ_FIELD(nkz_put_options, express),
    NKZ_SIZE(nkz_publisher_options),
    NKZ_FIELD(nkz_publisher_options, reliability),
    NKZ_FIELD(nkz_publisher_options, congestion_control),
    NKZ_FIELD(nkz_publisher_options, priority),
    NKZ_FIELD(nkz_publisher_options, express),
    NKZ_SIZE(nkz_sample),
    NKZ_FIELD(nkz_sample, key),
    NKZ_FIELD(nkz_sample, payload),
    NKZ_FIELD(nkz_sample, priority),
    NKZ_FIELD(nkz_sample, congestion_control),
    NKZ_FIELD(nkz_sample, reliability),
    NKZ_FIELD(nkz_sample, kind),
    NKZ_FIELD(nkz_sample, express),
    NKZ_SIZE(nkz_reply),
    NKZ_FIELD(nkz_reply, kind),
    NKZ_FIELD(nkz_reply, key),
    NKZ_FIELD(nkz_reply, payload),
    NKZ_SIZE(nkz_get_options),
    NKZ_FIELD(nkz_get_options, has_payload),
    NKZ_FIELD(nkz_get_options, payload),
    NKZ_FIELD(nkz_get_options, owned_payload),
    NKZ_FIELD(nkz_get_options, priority),
    NKZ_FIELD(nkz_get_options, congestion_control),
    NKZ_FIELD(nkz_get_options, consolidation),
    NKZ_FIELD(nkz_get_options, timeout_ms),
    NKZ_FIELD(nkz_get_options, has_source_sn),
    NKZ_FIELD(nkz_get_options, source_sn),
};
/* Computed from the array itself, so the count stays right when entries are added; with the
   entries shown it is 40. */
const size_t nk_zenoh_c_layout_count = sizeof nk_zenoh_c_layout / sizeof nk_zenoh_c_layout[0];

int nk_zenoh_c_header_check(void);
int nk_zenoh_c_header_check(void) {
  /* This code must compile as C. The brace and designated initializers check that these types can
     be built from C, and the use of false compiles only if the header makes bool available. */
  nkz_string s = {0, 0};
  /* Fields not named in the designated initializer are zero-initialized. */
  nkz_get_options opts = {.has_payload = false, .priority = 5, .congestion_control = 1, .consolidation = 1};
  (void)opts;
  /* Makes the C compiler check this call against the header's declared signature. */
  nkz_string_drop(&s);
  /* The product is zero, so the result is just NKZ_OK. Using sizeof still requires nkz_reply to be
     a complete type in C. */
  return NKZ_OK + (int)sizeof(nkz_reply) * 0;
}
