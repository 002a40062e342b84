/*
 * TavroApi: fingerprint template library.
 *
 * Turns an 8-bit grey fingerprint image into an ISO/IEC 19794-2 finger minutiae record, matches
 * two templates (ISO/IEC 19794-2, ANSI INCITS 378 or the library's 256-byte compact template)
 * against a security level, stores records in files and probes for a capture device.
 *
 * Conventions shared by every function:
 * - All arguments and results are 32 bits wide. Pointers address memory the caller owns; the
 *   library keeps none of them after a call returns and checks none of them: the buffer sizes
 *   given with each function are limits the caller must respect.
 * - The library never receives a template's size: it takes it from the template's own header.
 * - Images are 8 bits per pixel, row-major, width x height bytes with no gaps between rows;
 *   0 is black, 255 white.
 * - Every function but the two driver functions takes the connection handle first (the value
 *   FP_ConnectCaptureDriver returned). Only FP_GetISOminutiaEx looks at it, to refuse 0.
 * - Nothing is raised: every failure is an integer result.
 */
#ifndef TAVROAPI_H
#define TAVROAPI_H

#include <stdint.h>

/* The calling convention of the exports: the Windows API convention on 32-bit Windows (arguments
 * pushed right to left, the callee removes them), the platform's default elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define TAVRO_CALL __stdcall
#else
#define TAVRO_CALL
#endif

/* Marks the exported functions. The Windows build exports by a module-definition file, so the
 * declarations need no attribute there; elsewhere the library is built with hidden visibility and
 * only these functions are made visible. */
#if defined(_WIN32)
#define TAVRO_API
#elif defined(TAVRO_BUILDING_LIBRARY) && defined(__GNUC__)
#define TAVRO_API __attribute__((visibility("default")))
#else
#define TAVRO_API
#endif

/* Result codes. Some values carry more than one meaning, named by the functions that return
 * them. */
#define TAVRO_OK 0                  /* success; for the match functions: the templates match */
#define TAVRO_NO_MATCH (-1)         /* match functions: the templates do not match */
#define TAVRO_CANNOT_OPEN (-1)      /* template files: the file cannot be opened or read */
#define TAVRO_BAD_HANDLE (-1)       /* FP_GetISOminutiaEx: the connection handle is 0 */
#define TAVRO_OUT_OF_MEMORY (-3)    /* FP_GetISOminutiaEx: a working buffer cannot be allocated */
#define TAVRO_BAD_SECURITY_LEVEL (-24) /* match functions: security level outside 1..8 */
#define TAVRO_MATCHER_ERROR 1       /* FP_CodeMatch: the matcher core reported an error */
#define TAVRO_BAD_IMAGE_SIZE (-10)  /* FP_GetISOminutiaEx: width or height unsupported (below 4,
                                       or a padded image beyond 32767 pixels a side or blocks) */
#define TAVRO_NO_FINGER (-11)       /* FP_GetISOminutiaEx: no finger (a blank or nearly blank
                                       capture): neither do 5 % of the image's 8 x 8 blocks have
                                       ridge texture (a mean absolute deviation of 12 greys) with
                                       its darkest and brightest tenths 10 or more greys apart,
                                       nor do 7 % have faint ridge texture (a deviation of 2 greys
                                       or more, at most 3 times the tails' distance, that the grey
                                       normalisation's stretch brings to 12) */

/* The lengths a template file may declare, ISO and ANSI alike; the file functions refuse any
 * other. The smallest is a record with one finger view and no minutia (30 bytes). The largest is
 * a record of one finger view with 255 minutiae and the largest extended-data block: ISO header
 * 24 + finger view header 4 + 255 x 6 + extended-data length 2 + 65535 = 67095 bytes, far above
 * the 510 bytes an extraction writes (an ANSI length field, 16 bits, stays below it anyway). */
#define TAVRO_TEMPLATE_FILE_MIN_BYTES 30
#define TAVRO_TEMPLATE_FILE_MAX_BYTES 67095

/* The connection handle that FP_ConnectCaptureDriver returns when a supported capture device is
 * attached (it returns 0 otherwise). */
#define TAVRO_CONNECTION_HANDLE 665

/* Security levels, the match decision's strictness: a score at or above the level's threshold is a
 * match. Level 1 is the strictest (threshold 2500: the fewest false matches and the most false
 * non-matches), level 8 the most lenient (threshold 230); the thresholds of levels 1..8 are 2500,
 * 2000, 1500, 1000, 500, 400, 300 and 230.
 *
 * False matches of FP_CodeMatch, measured over 101,768,058 impostor pairs: every pair of 14,108
 * distinct synthetic fingers (99,510,778 pairs) and the 160 real prints of the two shared sets
 * against each of them (2,257,280 pairs); the synthetic fingers' impostor scores are distributed
 * as the real sets' are (docs/synthetic.md). False non-matches measured on the two real sets of 80
 * prints (10 fingers, 8 impressions each: 280 genuine pairs a set, every pair once). The FMR is
 * the share of impostor pairs at or above the level's threshold, with 95 % bounds:
 *
 *   level  FMR, all impostor pairs       FMR, real prints against    false non-matches of 280
 *                                        synthetic fingers           fvc2002-db1b   fvc2004-db1b
 *   1      5.8e-6 (5.3e-6 .. 6.3e-6)     3.5e-6 (1.5e-6 .. 7.0e-6)   11 (3.93 %)    100 (35.71 %)
 *   2      4.4e-5 (4.3e-5 .. 4.5e-5)     3.4e-5 (2.7e-5 .. 4.2e-5)    4 (1.43 %)     73 (26.07 %)
 *   3      9.5e-5 (9.3e-5 .. 9.7e-5)     5.9e-5 (5.0e-5 .. 7.0e-5)    3 (1.07 %)     62 (22.14 %)
 *   4      2.8e-4 (2.7e-4 .. 2.8e-4)     1.5e-4 (1.3e-4 .. 1.6e-4)    2 (0.71 %)     50 (17.86 %)
 *   5      1.5e-3 (1.5e-3 .. 1.5e-3)     5.2e-4 (4.9e-4 .. 5.5e-4)    2 (0.71 %)     40 (14.29 %)
 *   6      2.4e-3 (2.4e-3 .. 2.4e-3)     7.7e-4 (7.3e-4 .. 8.0e-4)    2 (0.71 %)     39 (13.93 %)
 *   7      4.4e-3 (4.4e-3 .. 4.4e-3)     1.2e-3 (1.2e-3 .. 1.3e-3)    2 (0.71 %)     38 (13.57 %)
 *   8      7.3e-3 (7.3e-3 .. 7.3e-3)     1.9e-3 (1.8e-3 .. 2.0e-3)    1 (0.36 %)     36 (12.86 %)
 *
 * The real sets' own 2880 impostor pairs each show no false match at levels 1..5 (2, 3 at level
 * 7, 8 on fvc2002-db1b; 1, 1, 2 at levels 6, 7, 8 on fvc2004-db1b), which bounds their FMR only
 * below about 1 in 1000.
 *
 * FP_CodeMatchEx, which also tries the first template turned, gives more false matches at the
 * lenient levels (levels 5..8: 3, 5, 13, 26 and 1, 2, 6, 12 of 2880; none at levels 1..4) and
 * slightly fewer false non-matches on the first set (10, 3, 2, then 1 from level 4 on). */
#define TAVRO_SECURITY_LEVEL_MIN 1
#define TAVRO_SECURITY_LEVEL_MAX 8

#ifdef __cplusplus
extern "C" {
#endif

/* Ordinal 13. Matches two templates at a security level (1..8). Each template must be readable
 * up to the end its own header declares (ISO: 28 + 6n bytes, ANSI: 30 + 6n, compact: 256).
 * Returns TAVRO_OK on a match, TAVRO_NO_MATCH, TAVRO_BAD_SECURITY_LEVEL or TAVRO_MATCHER_ERROR. */
TAVRO_API int32_t TAVRO_CALL FP_CodeMatch(int32_t handle, const uint8_t* first,
                                          const uint8_t* second, int32_t level);

/* Ordinal 15. As FP_CodeMatch, also trying the first template turned by 180, 270 and 90 degrees.
 * The turns are made on a private copy: the caller's bytes are only read, never written, so the
 * first template may lie in read-only memory or be shared with other threads (the parameter is
 * not const only to keep the export's signature). The best match score (0..100000) is written to
 * *score in every case, 0 before any work. Returns TAVRO_OK, TAVRO_NO_MATCH or
 * TAVRO_BAD_SECURITY_LEVEL. */
TAVRO_API int32_t TAVRO_CALL FP_CodeMatchEx(int32_t handle, uint8_t* first, const uint8_t* second,
                                            int32_t level, uint32_t* score);

/* Ordinal 22. Returns TAVRO_CONNECTION_HANDLE when a supported capture device is attached,
 * else 0. The argument is ignored. */
TAVRO_API int32_t TAVRO_CALL FP_ConnectCaptureDriver(int32_t unused);

/* Ordinal 23. Closes the capture driver after a successful connect; otherwise does nothing.
 * The argument is ignored. */
TAVRO_API void TAVRO_CALL FP_DisconnectCaptureDriver(int32_t unused);

/* Ordinal 35. Extracts the ISO/IEC 19794-2 record of a grey image of width x height bytes into
 * record, which must hold 30 + 6n bytes for n minutiae (510 bytes always suffice). Returns
 * TAVRO_OK, TAVRO_BAD_HANDLE for a handle of 0 (nothing read or written), TAVRO_BAD_IMAGE_SIZE
 * (nothing allocated), TAVRO_OUT_OF_MEMORY, TAVRO_NO_FINGER (tested on the scaled image before
 * any enhancement), or another negative code from an extraction stage; the record is written
 * only on success. */
TAVRO_API int32_t TAVRO_CALL FP_GetISOminutiaEx(int32_t handle, const uint8_t* image,
                                                int32_t width, int32_t height, uint8_t* record);

/* Ordinal 36. Writes the ISO record to the file at path: exactly the number of bytes its
 * total-length field (bytes 8..11, big-endian) declares. A length outside
 * TAVRO_TEMPLATE_FILE_MIN_BYTES..TAVRO_TEMPLATE_FILE_MAX_BYTES gives TAVRO_CANNOT_OPEN before
 * anything is opened or read past the length field. The bytes go to a new file in the target's
 * folder, which replaces the target only once all of them are written and flushed: a failed
 * save leaves an existing file as it was and no new file behind. Returns TAVRO_OK or
 * TAVRO_CANNOT_OPEN. */
TAVRO_API int32_t TAVRO_CALL FP_SaveISOminutia(int32_t handle, const char* path,
                                               const uint8_t* record);

/* Ordinal 37. The same operation as FP_CodeMatchEx. */
TAVRO_API int32_t TAVRO_CALL FP_ISOminutiaMatchEx(int32_t handle, uint8_t* first,
                                                  const uint8_t* second, int32_t level,
                                                  uint32_t* score);

/* Ordinal 38. Reads the ISO record stored in the file at path into buffer, which must hold the
 * length the file's bytes 8..11 declare: up to TAVRO_TEMPLATE_FILE_MAX_BYTES, which always
 * suffice (a record of another extractor may hold far more than the 510 bytes of one this
 * library writes). Returns TAVRO_OK, or TAVRO_CANNOT_OPEN with the buffer untouched when the
 * file cannot be opened or read, is shorter than 12 bytes, declares a length outside
 * TAVRO_TEMPLATE_FILE_MIN_BYTES..TAVRO_TEMPLATE_FILE_MAX_BYTES or is shorter than the length it
 * declares. */
TAVRO_API int32_t TAVRO_CALL FP_LoadISOminutia(int32_t handle, const char* path, uint8_t* buffer);

/* Ordinal 46. Writes the ANSI INCITS 378 record to the file at path: exactly the number of bytes
 * its 16-bit length field (bytes 8..9, big-endian) declares, with the bounds and the replacement
 * of FP_SaveISOminutia. Returns TAVRO_OK or TAVRO_CANNOT_OPEN. */
TAVRO_API int32_t TAVRO_CALL FP_SaveM1minutia(int32_t handle, const char* path,
                                              const uint8_t* record);

/* Ordinal 69. Reads the ANSI INCITS 378 record stored in the file at path into buffer, which
 * must hold the length the file's bytes 8..9 declare (TAVRO_TEMPLATE_FILE_MAX_BYTES always
 * suffice). Returns TAVRO_OK, or TAVRO_CANNOT_OPEN with the buffer untouched as for
 * FP_LoadISOminutia. */
TAVRO_API int32_t TAVRO_CALL FP_LoadM1minutia(int32_t handle, const char* path, uint8_t* buffer);

#ifdef __cplusplus
}
#endif

#endif /* TAVROAPI_H */
