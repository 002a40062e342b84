/* Saves a record through the installed library and loads it back. */
#include <stdio.h>
#include <string.h>

#include <tavroapi.h>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "consumer.iso";
  uint8_t record[40] = {'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 0, 0, 40};
  uint8_t back[40] = {0};
  if (FP_SaveISOminutia(0, path, record) != TAVRO_OK) return 1;
  if (FP_LoadISOminutia(0, path, back) != TAVRO_OK) return 2;
  if (memcmp(record, back, sizeof record) != 0) return 3;
  puts("installed library works");
  return 0;
}
