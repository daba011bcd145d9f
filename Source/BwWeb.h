#pragma once

// The face's files, compiled into the program by bwweb-embed (tools/bwweb) into one generated
// source unit. Each pointer holds a file's bytes followed by a zero byte not counted in its size.

namespace BwWeb
{

extern const char* const Italianan400_woff2;
extern const int Italianan400_woff2Size;
extern const char* const Montserratn400_woff2;
extern const int Montserratn400_woff2Size;
extern const char* const Montserratn500_woff2;
extern const int Montserratn500_woff2Size;
extern const char* const Montserratn600_woff2;
extern const int Montserratn600_woff2Size;
extern const char* const bwhost_js;
extern const int bwhost_jsSize;
extern const char* const bwlite_css;
extern const int bwlite_cssSize;
extern const char* const bwlite_js;
extern const int bwlite_jsSize;
extern const char* const bwwindow_js;
extern const int bwwindow_jsSize;
extern const char* const cresteldsp_js;
extern const int cresteldsp_jsSize;
extern const char* const crestellite_css;
extern const int crestellite_cssSize;
extern const char* const crestellite_js;
extern const int crestellite_jsSize;
extern const char* const index_html;
extern const int index_htmlSize;
extern const char* const velmoraaudio_js;
extern const int velmoraaudio_jsSize;
extern const char* const velmoraworklet_js;
extern const int velmoraworklet_jsSize;
extern const char* const velmora_js;
extern const int velmora_jsSize;

/** Number of embedded files. */
constexpr int namedResourceListSize = 15;

/** The resource names, in ascending byte order of their original file names. */
extern const char* const namedResourceList[namedResourceListSize];

/** The original file names, entry for entry with namedResourceList. */
extern const char* const originalFilenames[namedResourceListSize];

/** A file's bytes by resource name, with its size in numBytes; null and 0 for a null, empty or unknown name. */
const char* getNamedResource (const char* resourceNameUTF8, int& numBytes);

/** A file's original name by resource name; null for an unknown name. */
const char* getNamedResourceOriginalFilename (const char* resourceNameUTF8);

} // namespace BwWeb
