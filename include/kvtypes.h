/* KvKrnx: basic types, result codes, format codes and flags shared by the
 * kernel, its filters, companions and codecs. Plain C so any host can use it. */
#ifndef KVTYPES_H
#define KVTYPES_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define KV_EXTERN_C extern "C"
#define KV_NOEXCEPT noexcept
#else
#define KV_EXTERN_C
#define KV_NOEXCEPT
#endif

#define KV_EXPORT __attribute__((visibility("default")))
#define KV_API KV_EXTERN_C KV_EXPORT

typedef int32_t KV_RESULT;
typedef int64_t KV_HANDLE; /* -1 means no handle */
typedef char16_t KV_WCHAR; /* file names and Compression are UTF-16 */

#define KV_INVALID_HANDLE ((KV_HANDLE)-1)
#define KV_MAX_PATH 260 /* wide characters, terminator included */

/* Result codes: SUCCESS is the only success, FAILURE means "not recognised",
 * errors are negative. Codes from -1000 down are this kernel's own. */
enum KvResultCode {
  SUCCESS = 1,
  FAILURE = 0,
  ERROR_NO_MEMORY = -1,
  ERROR_FILE_WRITE = -5,
  ERROR_FILE_READ = -7,
  ERROR_TEMP_FILE = -8,
  ERROR_INVALID_FORMAT = -9,
  ERROR_FILE_OPEN = -10,
  ERROR_INVALID_PARAMETER = -13,
  ERROR_FILE_CREATE = -14,
  ERROR_NOT_SUPPORTED = -16,
  ERROR_INVALID_BITS_PER_PIXEL = -27,
  ERROR_WMF_MISSING = -349,
  ERROR_PDF_MISSING = -358,
  ERROR_TIFF_MISSING = -359,
  ERROR_EPS_NO_SECTION = -520,
  ERROR_SVG_MISSING = -1575,

  /* The kernel's own codes. */
  ERROR_IMAGE_TOO_LARGE = -1001,   /* size above the pixel limit, or does not fit 64-bit arithmetic */
  ERROR_BITMAP_NOT_READY = -1002,  /* rows arrived for a bitmap that was never set up */
  ERROR_NO_FILTER = -1003,         /* no filter recognised the file */
  ERROR_TIME_LIMIT = -1004,        /* a renderer ran past its time limit and was stopped */
  ERROR_RENDERER_MISSING = -1005,  /* the external renderer program is not installed */
  ERROR_RENDER_FAILED = -1006,     /* the renderer reported an error in the document */
  ERROR_DAMAGED_FILE = -1007,      /* a structure inside the file is damaged or truncated */
  ERROR_FILTER_INVALID = -1008,    /* a filter library lacks a required entry point */
  ERROR_WRITE_LIMIT = -1009,       /* a renderer wrote more than its limit into its temporary folder */
  ERROR_NO_SUCH_PAGE = -1010,      /* LoadOptions.Page lies past the document's last page */
  ERROR_SYSTEM_LIMIT = -1011,      /* the system refused a descriptor or a process: too many open files or processes */
  ERROR_NOTHING_DRAWN = -1012      /* the page has no drawn box: it makes no mark */
};

/* Format codes stored in FileInfo.Format. */
enum KvFormatCode {
  FORMAT_UNKNOWN = 0,
  FORMAT_EPS = 16,
  FORMAT_EPS_TIFF = 63,
  FORMAT_EPS_WMF = 64,
  FORMAT_EPS_EPSI = 66, /* the EPSI preview in a plain EPS file's comments, loaded as 8-bit grey */
  FORMAT_PDF = 146,
  FORMAT_EPS_POSTSCRIPT = 300,
  /* recognised by the companions as whole files */
  FORMAT_TIFF = 401,
  FORMAT_WMF = 402,
  FORMAT_POSTSCRIPT = 403
};

/* LoadOptions.Flags */
#define LOAD_FLAG_SKIP_POSTSCRIPT 0x20000u
#define LOAD_FLAG_FULL_PAGE 0x40000u /* PostScript on the renderer's whole sheet, not cropped to its bounding box */
/* Rendered PostScript and PDF anti-aliased: text and graphics edges drawn
 * with 4 bits of coverage (Ghostscript's TextAlphaBits and GraphicsAlphaBits
 * of 4). Without it the renderer's default, aliased pixels; a new bit, so
 * callers that do not set it get the pixels they always had. */
#define LOAD_FLAG_ANTIALIAS 0x80000u
/* Rendered PostScript and PDF keep their background transparent: the
 * renderer's alpha comes as a 32-bit RGBA bitmap (KV_BITMAP_FLAG_RGBA).
 * Rasters and previews load as they are. */
#define LOAD_FLAG_TRANSPARENT 0x100000u
/* With both LoadOptions.Width and Height: the page is drawn as large as fits
 * within them, its proportions kept (a thumbnail), instead of stretched to
 * exactly that size. */
#define LOAD_FLAG_FIT 0x200000u
/* LoadOptions.Resolution was asked for: a raster EPS is drawn at its box at
 * that resolution, as the renderer draws any PostScript, instead of being
 * decoded at its own pixels. Width and Height ask for a drawing at a size in
 * the same way. Without either, a raster EPS gives its own pixels. */
#define LOAD_FLAG_AT_RESOLUTION 0x400000u
/* The page (PostScript's or PDF's) is the box its marks cover, as the
 * renderer measures it (Ghostscript's bbox device), not the box its
 * comments or MediaBox declare: a page that draws nothing is
 * ERROR_NOTHING_DRAWN. A raster EPS is drawn, as with
 * LOAD_FLAG_AT_RESOLUTION. Not with LOAD_FLAG_FULL_PAGE. */
#define LOAD_FLAG_TIGHT 0x800000u

/* FileInfo.InfoFlags */
/* A DOS EPS file's PostScript section could not be drawn (its companion
 * answered an error, in FileInfo.PostScriptResult), and the file is loaded
 * through its TIFF or WMF preview instead. */
#define INFO_FLAG_POSTSCRIPT_NOT_DRAWN 0x1u
/* The picture was drawn by a renderer at the load's resolution or size
 * (XResolution, YResolution), on whichever route: not a raster or preview at
 * its own pixels, which a host may still want to resize. */
#define INFO_FLAG_RENDERED 0x2u

/* FileInfo.Previews: the previews a file carries (a DOS EPS header that
 * names the section, an EPSI preview among the header comments). */
#define KV_PREVIEW_TIFF 0x1u
#define KV_PREVIEW_WMF 0x2u
#define KV_PREVIEW_EPSI 0x4u

/* FileInfo.ViewPerspective / BitmapDesc.ViewPerspective */
#define KV_VIEW_TOP_LEFT 1    /* first stored row is the top of the image */
#define KV_VIEW_BOTTOM_LEFT 4 /* first stored row is the bottom of the image */

/* BitmapDesc.Order for 24- and 32-bit pixels */
#define KV_ORDER_RGB 0
#define KV_ORDER_BGR 1

/* BitmapDesc.Flags */
#define KV_BITMAP_FLAG_SKIP_INIT 0x1u /* the loader must not call KernelInitBitmap */
/* Set by the loader beside 32 bits a pixel: they are R, G, B and alpha (255
 * opaque, colour not premultiplied) instead of C, M, Y, K. */
#define KV_BITMAP_FLAG_RGBA 0x2u

/* Row flags handed to a RowCallback. */
#define KV_ROW_FLAG_DATA 0x3u
#define KV_ROW_FLAG_FIRST 0x4u
#define KV_ROW_FLAG_LAST 0x8u

/* KernelOpen access values (C run-time style) and permission modes. */
#define KV_ACCESS_READ 0x0
#define KV_ACCESS_WRITE 0x1
#define KV_ACCESS_READWRITE 0x2
#define KV_ACCESS_APPEND 0x8
#define KV_ACCESS_CREATE 0x100 /* with write access: the file's old contents are replaced */
#define KV_ACCESS_TRUNCATE 0x200
#define KV_ACCESS_EXCLUSIVE 0x400
#define KV_ACCESS_CREATE_READWRITE (KV_ACCESS_CREATE | KV_ACCESS_READWRITE) /* 0x102 */
#define KV_MODE_READ 0x100
#define KV_MODE_WRITE 0x80

/* KernelSeek origins */
#define KV_SEEK_SET 0
#define KV_SEEK_CUR 1
#define KV_SEEK_END 2

/* KernelGetRedirect kinds */
#define KV_REDIRECT_CURRENT 0 /* the redirection in force on the calling thread */
#define KV_REDIRECT_NATIVE 3  /* the kernel's own file operations */

/* K_DllLoader library families */
typedef int32_t KV_LIBID;
#define KV_LIBID_FILTER 0
#define KV_LIBID_CODEC 9
#define KV_LIBID_SVG 23

/* Library ids of the filters (family KV_LIBID_FILTER) */
#define KV_FILTER_ID_TIFF 2
#define KV_FILTER_ID_WMF 9
#define KV_FILTER_ID_EPS 16
#define KV_FILTER_ID_PDF 50

#endif
