/* A small C host of the rat library: it starts a rat, exchanges one matrix that it fills by a
 * formula, and prints a checksum of the matrix after the exchange (what it shot, or what it caught).
 *
 *   rat_host NAME TIMEOUT_SECS VARIABLE TYPE ROWS COLS SEED [COUNT]
 *
 * TYPE is u8, i32, f32 or f64. Element (r, c) starts as SEED + r + ROWS * c, converted to TYPE. With
 * COUNT the exchange runs that many times. Prints "READY" once started and then, per exchange,
 * "bacon <status> <checksum>"; the checksum sums each element times its index plus one. Exits 0
 * when every call returned 0, 1 otherwise, 2 on bad arguments. Set NEROK_COORD_ADDR to reach a
 * coordinator on a given endpoint. */
#include <nk_rat/rat.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int parse_size(const char* text, size_t* out) {
  char* end = NULL;
  unsigned long long v = strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return 0;
  *out = (size_t)v;
  return 1;
}

#define EXCHANGE(T, FN)                                                                       \
  do {                                                                                        \
    T* m = (T*)malloc(n * sizeof(T) + 1);                                                     \
    if (m == NULL) return 2;                                                                  \
    for (size_t c = 0; c < cols; ++c)                                                         \
      for (size_t r = 0; r < rows; ++r) m[c * rows + r] = (T)(seed + (double)(r + rows * c)); \
    for (long k = 0; k < count; ++k) {                                                        \
      int32_t status = FN(variable, m, rows, cols);                                           \
      double sum = 0;                                                                         \
      for (size_t i = 0; i < n; ++i) sum += (double)m[i] * (double)(i + 1);                   \
      printf("bacon %d %.3f\n", (int)status, sum);                                            \
      fflush(stdout);                                                                         \
      if (status != RAT_OK) failed = 1;                                                       \
    }                                                                                         \
    free(m);                                                                                  \
  } while (0)

int main(int argc, char** argv) {
  if (argc < 8 || argc > 9) {
    fprintf(stderr, "usage: %s NAME TIMEOUT_SECS VARIABLE TYPE ROWS COLS SEED [COUNT]\n", argv[0]);
    return 2;
  }
  const char* name = argv[1];
  const int32_t timeout_secs = (int32_t)atoi(argv[2]);
  const char* variable = argv[3];
  const char* type = argv[4];
  size_t rows = 0, cols = 0;
  if (!parse_size(argv[5], &rows) || !parse_size(argv[6], &cols) || (cols != 0 && rows > SIZE_MAX / cols)) {
    fprintf(stderr, "ROWS and COLS are sizes whose product fits\n");
    return 2;
  }
  const size_t n = rows * cols;
  const double seed = atof(argv[7]);
  const long count = argc == 9 ? atol(argv[8]) : 1;

  int32_t status = rat_init(name, timeout_secs);
  if (status != RAT_OK) {
    printf("init %d\n", (int)status);
    return 1;
  }
  printf("READY\n");
  fflush(stdout);

  int failed = 0;
  if (strcmp(type, "u8") == 0) {
    EXCHANGE(uint8_t, rat_bacon_u8);
  } else if (strcmp(type, "i32") == 0) {
    EXCHANGE(int32_t, rat_bacon_i32);
  } else if (strcmp(type, "f32") == 0) {
    EXCHANGE(float, rat_bacon_f32);
  } else if (strcmp(type, "f64") == 0) {
    EXCHANGE(double, rat_bacon_f64);
  } else {
    fprintf(stderr, "TYPE is u8, i32, f32 or f64\n");
    failed = 2;
  }
  status = rat_deinit();
  if (status != RAT_OK && failed == 0) failed = 1;
  return failed;
}
