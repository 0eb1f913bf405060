/* A small C host of the rat library: it starts a rat, exchanges matrices that it fills by a formula,
 * and prints a checksum of each matrix after the exchange (what it shot, or what it caught).
 *
 *   rat_host NAME TIMEOUT_SECS VARIABLE TYPE ROWS COLS SEED [COUNT [VARIABLE TYPE ROWS COLS SEED COUNT]...]
 *
 * TYPE is u8, i32, f32 or f64. Element (r, c) starts as SEED + r + ROWS * c, converted to TYPE. With
 * COUNT the exchange runs that many times. Further groups of six name further exchanges, run in
 * order after the first, each with a matrix of its own. Prints "READY" once started and then, per
 * exchange, "bacon <status> <checksum>"; the checksum sums each element times its index plus one.
 * Exits 0 when every call returned 0, 1 otherwise, 2 on bad arguments. Set NEROK_COORD_ADDR to
 * reach a coordinator on a given endpoint. */
#include <nk_rat/rat.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct exchange {
  const char* variable;
  const char* type;
  size_t rows, cols;
  double seed;
  long count;
};

static int parse_size(const char* text, size_t* out) {
  char* end = NULL;
  unsigned long long v = strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return 0;
  *out = (size_t)v;
  return 1;
}

/* Reads VARIABLE TYPE ROWS COLS SEED [COUNT] from `args`; 0 with a line on standard error when
 * they are unusable. */
static int parse_exchange(char** args, int has_count, struct exchange* out) {
  out->variable = args[0];
  out->type = args[1];
  if (strcmp(out->type, "u8") != 0 && strcmp(out->type, "i32") != 0 && strcmp(out->type, "f32") != 0 &&
      strcmp(out->type, "f64") != 0) {
    fprintf(stderr, "TYPE is u8, i32, f32 or f64\n");
    return 0;
  }
  if (!parse_size(args[2], &out->rows) || !parse_size(args[3], &out->cols) ||
      (out->cols != 0 && out->rows > SIZE_MAX / out->cols)) {
    fprintf(stderr, "ROWS and COLS are sizes whose product fits\n");
    return 0;
  }
  out->seed = atof(args[4]);
  out->count = has_count ? atol(args[5]) : 1;
  return 1;
}

#define EXCHANGE(T, FN)                                                                                   \
  do {                                                                                                    \
    T* m = (T*)malloc(n * sizeof(T) + 1);                                                                 \
    if (m == NULL) return 1;                                                                              \
    for (size_t c = 0; c < e->cols; ++c)                                                                  \
      for (size_t r = 0; r < e->rows; ++r) m[c * e->rows + r] = (T)(e->seed + (double)(r + e->rows * c)); \
    for (long k = 0; k < e->count; ++k) {                                                                 \
      int32_t status = FN(e->variable, m, e->rows, e->cols);                                              \
      double sum = 0;                                                                                     \
      for (size_t i = 0; i < n; ++i) sum += (double)m[i] * (double)(i + 1);                               \
      printf("bacon %d %.3f\n", (int)status, sum);                                                        \
      fflush(stdout);                                                                                     \
      if (status != RAT_OK) failed = 1;                                                                   \
    }                                                                                                     \
    free(m);                                                                                              \
  } while (0)

/* Runs one exchange `count` times; 1 when a call failed. */
static int run(const struct exchange* e) {
  const size_t n = e->rows * e->cols;
  int failed = 0;
  if (strcmp(e->type, "u8") == 0) {
    EXCHANGE(uint8_t, rat_bacon_u8);
  } else if (strcmp(e->type, "i32") == 0) {
    EXCHANGE(int32_t, rat_bacon_i32);
  } else if (strcmp(e->type, "f32") == 0) {
    EXCHANGE(float, rat_bacon_f32);
  } else {
    EXCHANGE(double, rat_bacon_f64);
  }
  return failed;
}

int main(int argc, char** argv) {
  if (argc < 8 || (argc > 9 && (argc - 9) % 6 != 0)) {
    fprintf(
        stderr,
        "usage: %s NAME TIMEOUT_SECS VARIABLE TYPE ROWS COLS SEED [COUNT [VARIABLE TYPE ROWS COLS SEED COUNT]...]\n",
        argv[0]);
    return 2;
  }
  const char* name = argv[1];
  const int32_t timeout_secs = (int32_t)atoi(argv[2]);
  const int groups = argc <= 9 ? 1 : 1 + (argc - 9) / 6;
  struct exchange* exchanges = (struct exchange*)calloc((size_t)groups, sizeof *exchanges);
  if (exchanges == NULL) return 2;
  for (int g = 0; g < groups; ++g) {
    if (!parse_exchange(argv + 3 + 6 * g, g > 0 || argc >= 9, &exchanges[g])) {
      free(exchanges);
      return 2;
    }
  }

  int32_t status = rat_init(name, timeout_secs);
  if (status != RAT_OK) {
    printf("init %d\n", (int)status);
    free(exchanges);
    return 1;
  }
  printf("READY\n");
  fflush(stdout);

  int failed = 0;
  for (int g = 0; g < groups; ++g) failed |= run(&exchanges[g]);
  free(exchanges);
  status = rat_deinit();
  if (status != RAT_OK) failed = 1;
  return failed;
}
