// A Windows host application for TavroApi.dll: loads it, resolves every export by its ordinal
// and checks the results. Arguments IMAGE.pgm=OUT.iso extract records for comparison with the
// Linux build. Exit code 0 when every check passes.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tavroapi.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

using MatchFn = int32_t(__stdcall*)(int32_t, const uint8_t*, const uint8_t*, int32_t);
using MatchExFn = int32_t(__stdcall*)(int32_t, uint8_t*, const uint8_t*, int32_t, uint32_t*);
using ConnectFn = int32_t(__stdcall*)(int32_t);
using DisconnectFn = void(__stdcall*)(int32_t);
using ExtractFn = int32_t(__stdcall*)(int32_t, const uint8_t*, int32_t, int32_t, uint8_t*);
using SaveFn = int32_t(__stdcall*)(int32_t, const char*, const uint8_t*);
using LoadFn = int32_t(__stdcall*)(int32_t, const char*, uint8_t*);

FARPROC byOrdinal(HMODULE dll, int ordinal) {
  return GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
}

// An export as the function type it has (through the generic function pointer type, which
// any function pointer may be converted to and from).
template <class Fn>
Fn resolve(HMODULE dll, int ordinal) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(byOrdinal(dll, ordinal)));
}

// An ISO record of n minutiae spread over a 300 x 300 frame.
std::vector<uint8_t> isoRecord(int n) {
  std::vector<uint8_t> r(30 + 6 * n, 0);
  std::memcpy(r.data(), "FMR\0 20\0", 8);
  r[11] = static_cast<uint8_t>(r.size());
  r[10] = static_cast<uint8_t>(r.size() >> 8);
  r[14] = 1;
  r[15] = 44;  // 300
  r[16] = 1;
  r[17] = 44;
  r[19] = r[21] = 197;
  r[22] = 1;
  r[26] = 100;
  r[27] = static_cast<uint8_t>(n);
  for (int i = 0; i < n; ++i) {
    const int x = 20 + (i * 37) % 260, y = 20 + (i * 53) % 260;
    uint8_t* e = &r[28 + 6 * i];
    e[0] = static_cast<uint8_t>(0x40 | (x >> 8));
    e[1] = static_cast<uint8_t>(x);
    e[2] = static_cast<uint8_t>(y >> 8);
    e[3] = static_cast<uint8_t>(y);
    e[4] = static_cast<uint8_t>(i * 29);
    e[5] = 100;
  }
  return r;
}

bool readPgm(const std::string& path, int& w, int& h, std::vector<uint8_t>& pixels) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || magic != "P5" || maxval != 255) return false;
  in.get();
  pixels.resize(static_cast<size_t>(w) * h);
  in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return in.gcount() == static_cast<std::streamsize>(pixels.size());
}

}  // namespace

// Every pair of the cross-check score table (lines "A B code score raw codeEx scoreEx", paths
// relative to the table's folder): FP_CodeMatch's code and FP_CodeMatchEx's code and score at
// level 4 must be the table's.
template <class Match, class MatchEx>
void checkScores(const std::string& table, Match codeMatch, MatchEx codeMatchEx) {
  std::ifstream in(table);
  if (!in) {
    check(false, ("reading " + table).c_str());
    return;
  }
  const std::string folder = table.substr(0, table.find_last_of('/') + 1);
  auto readFile = [&](const std::string& name) {
    std::ifstream f(folder + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  std::string line;
  int pairs = 0, wrong = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    char a[512], b[512], raw[64];
    int code = 0, codeEx = 0;
    unsigned score = 0, scoreEx = 0;
    if (std::sscanf(line.c_str(), "%511s %511s %d %u %63s %d %u", a, b, &code, &score, raw, &codeEx,
                    &scoreEx) != 7)
      continue;
    std::vector<uint8_t> first = readFile(a), second = readFile(b);
    if (first.empty() || second.empty()) {
      ++wrong;
      continue;
    }
    uint32_t got = 0xFFFFFFFF;
    const int32_t c = codeMatch(0, first.data(), second.data(), 4);
    const int32_t cx = codeMatchEx(0, first.data(), second.data(), 4, &got);
    if (c != code || cx != codeEx || got != scoreEx) {
      ++wrong;
      std::printf("%s %s: %d %d %u, expected %d %d %u\n", a, b, c, cx, static_cast<unsigned>(got),
                  code, codeEx, scoreEx);
    }
    ++pairs;
  }
  std::printf("cross-check scores: %d pairs, %d different\n", pairs, wrong);
  check(pairs > 0 && wrong == 0, "the match exports give the cross-check scores");
}

int main(int argc, char** argv) {
  HMODULE dll = LoadLibraryA("TavroApi.dll");
  check(dll != nullptr, "TavroApi.dll loads (with tavrodrv.dll beside it)");
  if (dll == nullptr) return 1;

  struct Export {
    int ordinal;
    const char* name;
  };
  const Export exports[] = {{13, "FP_CodeMatch"},           {15, "FP_CodeMatchEx"},
                            {22, "FP_ConnectCaptureDriver"}, {23, "FP_DisconnectCaptureDriver"},
                            {35, "FP_GetISOminutiaEx"},      {36, "FP_SaveISOminutia"},
                            {37, "FP_ISOminutiaMatchEx"},    {38, "FP_LoadISOminutia"},
                            {46, "FP_SaveM1minutia"},        {69, "FP_LoadM1minutia"}};
  for (const Export& e : exports) {
    const FARPROC f = byOrdinal(dll, e.ordinal);
    check(f != nullptr && f == GetProcAddress(dll, e.name),
          (std::string(e.name) + " at ordinal " + std::to_string(e.ordinal)).c_str());
  }
  check(byOrdinal(dll, 14) == nullptr && byOrdinal(dll, 70) == nullptr, "unassigned ordinals are empty");

  const auto codeMatch = resolve<MatchFn>(dll, 13);
  const auto codeMatchEx = resolve<MatchExFn>(dll, 15);
  const auto connect = resolve<ConnectFn>(dll, 22);
  const auto disconnect = resolve<DisconnectFn>(dll, 23);
  const auto extract = resolve<ExtractFn>(dll, 35);
  const auto saveIso = resolve<SaveFn>(dll, 36);
  const auto isoMatchEx = resolve<MatchExFn>(dll, 37);
  const auto loadIso = resolve<LoadFn>(dll, 38);
  const auto saveM1 = resolve<SaveFn>(dll, 46);
  const auto loadM1 = resolve<LoadFn>(dll, 69);
  if (failures != 0) return 1;

  // Template files.
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  const std::string isoPath = std::string(dir) + "tavro-host.iso";
  const std::string m1Path = std::string(dir) + "tavro-host.ansi";
  std::vector<uint8_t> record = isoRecord(20);
  std::vector<uint8_t> back(record.size() + 8, 0xEE);
  check(saveIso(0, isoPath.c_str(), record.data()) == 0, "FP_SaveISOminutia writes");
  check(loadIso(0, isoPath.c_str(), back.data()) == 0 &&
            std::memcmp(back.data(), record.data(), record.size()) == 0 && back[record.size()] == 0xEE,
        "FP_LoadISOminutia reads the declared length back");
  // A save over an existing file replaces it whole and leaves no file of its own beside it.
  const std::vector<uint8_t> shorter = isoRecord(5);
  std::vector<uint8_t> again(record.size(), 0xEE);
  check(saveIso(0, isoPath.c_str(), shorter.data()) == 0 && loadIso(0, isoPath.c_str(), again.data()) == 0 &&
            std::memcmp(again.data(), shorter.data(), shorter.size()) == 0,
        "FP_SaveISOminutia replaces an existing file");
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((isoPath + ".tavro-*").c_str(), &found);
  check(search == INVALID_HANDLE_VALUE, "a save leaves no temporary file");
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  std::vector<uint8_t> empty = record;
  empty[8] = empty[9] = empty[10] = empty[11] = 0;
  check(saveIso(0, isoPath.c_str(), empty.data()) == -1 && loadIso(0, isoPath.c_str(), again.data()) == 0 &&
            std::memcmp(again.data(), shorter.data(), shorter.size()) == 0,
        "a save of length 0 gives -1 and keeps the file");
  std::vector<uint8_t> ansi(30, 0);
  ansi[9] = 30;
  ansi[0] = 'F';
  check(saveM1(0, m1Path.c_str(), ansi.data()) == 0, "FP_SaveM1minutia writes");
  std::vector<uint8_t> ansiBack(40, 0xEE);
  check(loadM1(0, m1Path.c_str(), ansiBack.data()) == 0 && std::memcmp(ansiBack.data(), ansi.data(), 30) == 0,
        "FP_LoadM1minutia reads it back");
  check(saveIso(0, (std::string(dir) + "no-such-dir\\t.iso").c_str(), record.data()) == -1,
        "a missing directory gives -1");
  DeleteFileA(isoPath.c_str());
  DeleteFileA(m1Path.c_str());

  // Matching.
  check(codeMatch(0, record.data(), record.data(), 4) == 0, "FP_CodeMatch matches a record with itself");
  check(codeMatch(0, record.data(), record.data(), 9) == -24, "FP_CodeMatch refuses level 9");
  uint32_t score1 = 1, score2 = 2;
  const std::vector<uint8_t> before = record;
  const int r1 = codeMatchEx(0, record.data(), record.data(), 4, &score1);
  const int r2 = isoMatchEx(0, record.data(), record.data(), 4, &score2);
  check(r1 == 0 && r2 == 0 && score1 == score2 && score1 > 1000, "FP_CodeMatchEx and FP_ISOminutiaMatchEx agree");
  check(record == before, "the first template comes back unchanged");
  uint32_t refused = 7;
  check(codeMatchEx(0, record.data(), record.data(), 0, &refused) == -24 && refused == 0,
        "FP_CodeMatchEx refuses level 0 with score 0");
  std::printf("self-match score %u\n", static_cast<unsigned>(score1));

  // Connection: no reader is attached here.
  const int32_t handle = connect(0);
  check(handle == 0 || handle == 665, "FP_ConnectCaptureDriver answers 0 or 665");
  disconnect(0);
  disconnect(0);

  // Extraction, and the records for comparison with the Linux build.
  std::vector<uint8_t> out(510, 0xEE);
  check(extract(0, nullptr, 100, 100, out.data()) == -1 && out[0] == 0xEE, "FP_GetISOminutiaEx refuses handle 0");
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    const std::string scoresFlag = "--scores=";
    if (arg.rfind(scoresFlag, 0) == 0) {
      checkScores(arg.substr(scoresFlag.size()), codeMatch, codeMatchEx);
      continue;
    }
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) continue;
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
    if (!readPgm(arg.substr(0, eq), w, h, pixels)) {
      check(false, ("reading " + arg.substr(0, eq)).c_str());
      continue;
    }
    std::vector<uint8_t> iso(510, 0);
    const int code = extract(665, pixels.data(), w, h, iso.data());
    check(code == 0, ("FP_GetISOminutiaEx on " + arg.substr(0, eq)).c_str());
    std::ofstream(arg.substr(eq + 1), std::ios::binary)
        .write(reinterpret_cast<const char*>(iso.data()), 30 + 6 * iso[27]);
  }
  FreeLibrary(dll);
  std::printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
