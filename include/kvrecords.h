/* KvKrnx host records: the structures that carry requests and answers between
 * the kernel and a filter. The kernel owns and lays out every one of them.
 * The defaults named kDefault... are stated in internal/kvlimits_.h. */
#ifndef KVRECORDS_H
#define KVRECORDS_H

#include "kvtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What recognition found out about a file. */
typedef struct KvFileInfo {
  uint32_t StructSize;
  int32_t Format;
  int32_t Width;
  int32_t Height;
  int32_t BitsPerPixel;
  uint64_t ImageSize;        /* rows padded to 4 bytes, times Height */
  KV_WCHAR Compression[20];  /* terminator included */
  int32_t ViewPerspective;
  int32_t PreviewFlag;
  uint32_t InfoFlags;
  /* the kernel's own */
  int32_t XResolution; /* dots per inch the companion rendered or would render at; 0 unknown */
  int32_t YResolution;
  /* With INFO_FLAG_POSTSCRIPT_NOT_DRAWN: what the PostScript companion answered
   * for a DOS EPS file's PostScript section (an ERROR_... code); else 0. Takes
   * half of what was reserved, so the record keeps its size and layout. */
  int32_t PostScriptResult;
  /* KV_PREVIEW_... bits: the previews the file carries, whichever filter
   * describes it (the other half of that reserved word). */
  uint32_t Previews;
  /* Pages of a PostScript or PDF document as it says (%%Pages, the page
   * tree's /Count); 0 when it does not say (half of a formerly reserved word). */
  int32_t PageCount;
  uint32_t Reserved1;
  uint64_t Reserved[2];
} KvFileInfo;

/* Data a filter's fltInfo or fltLoad allocated; released by that filter's fltFreeData. */
typedef struct KvFilterData {
  void* FilterData;
} KvFilterData;

/* Options of a load. The EPS filter reads only Flags; the rest is for the companions. */
typedef struct KvLoadOptions {
  uint32_t StructSize;
  uint32_t Flags;           /* LOAD_FLAG_... */
  int32_t Resolution;       /* dpi for rendered PostScript and PDF; 0: kDefaultDpi */
  int32_t TimeLimitSeconds; /* limit for an external renderer; 0: kDefaultTimeLimitSeconds */
  int32_t WantGrey;         /* non-zero: renderers deliver 8-bit grey instead of 24-bit RGB */
  int32_t Page;             /* the page of a multi-page PostScript or PDF document, from 1; 0: the first
                             * (formerly reserved; a page past the last is ERROR_NO_SUCH_PAGE) */
  uint64_t MemoryLimit;     /* bytes an engine may allocate; 0: the engine's default cap */
  uint64_t RenderWriteLimit; /* bytes one renderer run may write into its temporary folder; 0: 1 GiB */
  /* Pixels rendered PostScript and PDF are drawn across and down, in place of
   * Resolution (the resolution is chosen to give them); one of them 0 keeps
   * the page's proportions; both 0: Resolution decides (formerly reserved). */
  int32_t Width;
  int32_t Height;
} KvLoadOptions;

/* The kernel's description of a bitmap. */
typedef struct KvBitmapDesc {
  uint32_t StructSize;
  int32_t Width;
  int32_t Height;
  uint32_t Flags;           /* KV_BITMAP_FLAG_... */
  int32_t ColorCount;       /* palette entries in use */
  int32_t ViewPerspective;  /* KV_VIEW_... */
  int32_t Order;            /* KV_ORDER_... */
  /* the kernel's own */
  int32_t BitsPerPixel;     /* 1, 4, 8, 24 (R, G, B) or 32 (C, M, Y, K; R, G, B, A with KV_BITMAP_FLAG_RGBA) once set up */
  int32_t InitResult;       /* answer of the last KernelInitBitmap; 0 before any */
  int64_t BytesPerLine;     /* row stride, a multiple of 4 */
  uint8_t* Pixels;          /* Height rows of BytesPerLine bytes; row i is the i-th row delivered */
  uint64_t PixelBytes;
  uint8_t Palette[256 * 4]; /* entries of 4 bytes: R, G, B, 0 */
} KvBitmapDesc;

typedef struct KvInfoRequest {
  KV_HANDLE FileHandle;
  KvFileInfo* FileInfo;
  KvFilterData* FilterDataRecord; /* may be null */
  KvLoadOptions* LoadOptions;     /* may be null */
} KvInfoRequest;

/* rowCount rows lie one after another in row, each (Width * BitsPerPixel + 7) / 8
 * bytes of the bitmap as set up; firstRow is the index of the first of them. */
typedef KV_RESULT (*KvRowCallback)(KvFileInfo* fileInfo, KvBitmapDesc* bitmap, uint8_t* row,
                                   uint32_t rowFlags, int32_t firstRow, int32_t rowCount,
                                   uint64_t rowCallbackData);
typedef KV_RESULT (*KvLoadFunction)(const KV_WCHAR* fileName, uint64_t target,
                                    KvLoadOptions* loadOptions, KvFileInfo* fileInfo);

typedef struct KvLoadRequest {
  const KV_WCHAR* FileName;
  KvBitmapDesc* Bitmap;
  KvRowCallback RowCallback;
  uint64_t RowCallbackData;
  int32_t ReadBufferSize;
  KvFileInfo* FileInfo;
  KvFilterData* FilterDataRecord; /* may be null */
  uint8_t LoadFlags;              /* bit 0 goes to the distiller */
  int32_t LoadMode;               /* 0, 2, 3 or 4 (KvDrawnBoxes) */
  KvLoadOptions* LoadOptions;     /* may be null */
  uint64_t LoadTarget;            /* LoadMode 2: the KvBitmapDesc* to load the PDF into; 4: the KvDrawnBoxes* */
  uint64_t DrawTarget;            /* LoadMode 3: the KvBitmapDesc* the SVG is drawn onto */
  KvLoadFunction LoadFunction;
} KvLoadRequest;

typedef KV_RESULT (*KvSaveSetup)(KvBitmapDesc* source, KvBitmapDesc** rowSource, int32_t bitsPerPixel,
                                 uint32_t* flags, uint8_t** rowBuffer, int32_t rowCount,
                                 uint64_t saveData1, uint64_t saveData2, uint64_t* state);
typedef KV_RESULT (*KvSaveCleanup)(KvBitmapDesc* source, KvBitmapDesc** rowSource, uint32_t* flags,
                                   uint8_t** rowBuffer, uint64_t* state);
typedef KV_RESULT (*KvSaveGetRow)(KvBitmapDesc* source, KvBitmapDesc* rowSource, uint8_t* rowBuffer,
                                  int32_t rowIndex, int32_t rowCount, uint32_t saveFlags,
                                  uint64_t saveData1, uint64_t saveData2, uint64_t state);

typedef struct KvSaveRequest {
  const KV_WCHAR* FileName;
  KvBitmapDesc* Bitmap;
  int32_t BitsPerPixel;
  uint32_t SaveFlags;
  uint64_t SaveData1;
  uint64_t SaveData2;
  KvSaveSetup SaveSetup;
  KvSaveCleanup SaveCleanup;
  KvSaveGetRow SaveGetRow;
} KvSaveRequest;

/* The EPS writer's choices. The record has no reserved room, so they take
 * the high half of SaveFlags, which the kernel's save leaves 0 and hosts'
 * own flags (passed on to SaveSetup and SaveGetRow) never use; all 0 is
 * 8-bit grey hex rows with the box at 96 dpi, the layout of every earlier
 * release byte for byte. */
#define KV_SAVE_COLOUR_MASK 0x30000u    /* how samples are written: */
#define KV_SAVE_COLOUR_GREY 0x00000u    /*   8-bit grey (colour as its luma) */
#define KV_SAVE_COLOUR_AUTO 0x10000u    /*   RGB for colour, grey for grey, 1 bit for black and white alone */
#define KV_SAVE_COLOUR_RGB 0x20000u     /*   24-bit RGB */
#define KV_SAVE_COLOUR_CMYK 0x30000u    /*   32-bit CMYK (K the least ink, the rest what it leaves) */
#define KV_SAVE_COMPRESS_MASK 0xC0000u  /* how rows are encoded: */
#define KV_SAVE_COMPRESS_NONE 0x00000u  /*   hexadecimal (Level 1) */
#define KV_SAVE_COMPRESS_RLE 0x40000u   /*   RunLengthDecode under ASCII85Decode (Level 2) */
#define KV_SAVE_COMPRESS_FLATE 0x80000u /*   FlateDecode, rows predicted, under ASCII85Decode (Level 3) */
#define KV_SAVE_DPI_SHIFT 20            /* bits 20-31: dots per inch the box is computed at; 0: 96 */

/* I/O redirection: fifteen pointer-sized fields. Each function gets back the
 * user-data value stored next to it. The native functions in a record act on
 * the handle directly and never go through a redirection again. */
typedef KV_HANDLE (*KvOpenFunction)(const KV_WCHAR* name, int32_t access, int32_t mode, void* data);
typedef int64_t (*KvReadFunction)(KV_HANDLE handle, void* buffer, int64_t count, void* data);
typedef int64_t (*KvSeekFunction)(KV_HANDLE handle, int64_t offset, int32_t origin, void* data);
typedef int64_t (*KvWriteFunction)(KV_HANDLE handle, const void* buffer, int64_t count, void* data);
typedef int32_t (*KvCloseFunction)(KV_HANDLE handle, void* data);

typedef struct RedirectRecord {
  void* Reserved0;
  KvOpenFunction OpenFunction;
  void* OpenData;
  KvReadFunction ReadFunction;
  void* ReadData;
  KvSeekFunction SeekFunction; /* answers the new position, or -1 when the seek was refused */
  void* SeekData;
  KvWriteFunction WriteFunction;
  void* WriteData;
  KvCloseFunction CloseFunction;
  void* CloseData;
  void* Reserved1;
  void* Reserved2;
  void* Reserved3;
  void* Reserved4;
} RedirectRecord;

/* Distiller records (PDF codec). Each starts with its own size. */
typedef struct KvDistillerInput {
  uint32_t StructSize; /* 616 */
  KV_WCHAR FileName[KV_MAX_PATH];
  uint8_t Reserved[616 - 4 - 2 * KV_MAX_PATH];
} KvDistillerInput;

/* KvDistillerOptions.Flags: the PostScript keeps the renderer's whole sheet
 * instead of being cropped to its bounding box (LOAD_FLAG_FULL_PAGE). */
#define KV_DISTILL_FULL_PAGE 0x1u

typedef struct KvDistillerOptions {
  uint32_t StructSize;      /* 16 */
  uint32_t Flags;           /* KV_DISTILL_...; formerly reserved, 0 */
  int32_t TimeLimitSeconds; /* the distiller's limit, as LoadOptions.TimeLimitSeconds; 0: kDefaultTimeLimitSeconds
                             * (formerly reserved) */
  uint32_t LoadFlag;        /* 1 when bit 0 of LoadRequest.LoadFlags is set */
} KvDistillerOptions;

typedef struct KvDistillerOutput {
  uint32_t StructSize; /* 596 */
  KV_WCHAR FileName[KV_MAX_PATH];
  uint8_t Reserved[596 - 4 - 2 * KV_MAX_PATH];
} KvDistillerOutput;

/* An SVG document held in memory: KernelAlloc'ed text, released by K_SvgFreeNode. */
typedef struct KvSvgDocument {
  uint32_t StructSize;
  uint32_t Reserved;
  uint64_t Length;
  char* Data; /* Length bytes of SVG text, then a NUL */
  double WidthPoints;
  double HeightPoints;
  int32_t DrawResolution; /* dots per inch K_SvgDrawDocument draws at; 0: 72. Set by whoever knows the load's resolution */
  int32_t DrawGrey;       /* non-zero: a bitmap K_SvgDrawDocument sets up is 8-bit grey, as LoadOptions.WantGrey asks */
  /* Both above 0: the bitmap K_SvgDrawDocument sets up is this many pixels
   * across and down, the page scaled to them (the load's Width and Height as
   * every route applies them), in place of DrawResolution. Read only when
   * StructSize covers them. */
  int32_t DrawWidth;
  int32_t DrawHeight;
  /* The load's limits for the drawing, which K_SvgDrawDocument does in a
   * sandboxed child of its own; read only when StructSize covers them.
   * TimeLimitSeconds (0: the default) is the load's whole limit, of which
   * TimeSpentMs went on making the document: the drawing gets the rest.
   * MemoryLimit: the child's address space (0: the renderer's default). */
  int32_t TimeLimitSeconds;
  int32_t Reserved2;
  int64_t TimeSpentMs;
  uint64_t MemoryLimit;
} KvSvgDocument;

/* LoadMode 4: what each page of a PostScript program or PDF draws, measured
 * by the renderer (Ghostscript's bbox device) under the load's limits; the
 * request's LoadTarget is a KvDrawnBoxes*. Every page is measured (the
 * load's Page is not read), at most kMaxMeasuredPages. */
typedef struct KvDrawnBox {
  /* Points. PostScript: in the program's own coordinates, those of its
   * %%BoundingBox; PDF: from the lower-left corner of the page's MediaBox. */
  double Llx, Lly, Urx, Ury;
  int32_t Drawn; /* 0: the page makes no mark, and the box is all 0 */
  int32_t Reserved;
} KvDrawnBox;

typedef struct KvDrawnBoxes {
  uint32_t StructSize; /* 56 */
  int32_t Count;       /* the pages measured, the first page first */
  KvDrawnBox* Boxes;   /* Count boxes, allocated by the kernel (KvHostFreeDrawnBoxes, or KernelFree) */
  /* The box the document declares, in the same coordinates, as the raster
   * route takes it (PostScript: the %%HiResBoundingBox or %%BoundingBox of
   * the header, or of the trailer for "(atend)"; PDF: its first page's
   * MediaBox); Drawn 0 when it declares none the renderer would use. */
  KvDrawnBox Declared;
} KvDrawnBoxes;

/* LoadMode 3: LoadFunction stores the document it made here. Packed to 20 bytes. */
#pragma pack(push, 4)
typedef struct KvSvgTarget {
  uint32_t StructSize; /* 20 */
  uint32_t Reserved0;
  uint64_t Document;   /* KvSvgDocument* */
  uint32_t Reserved1;
} KvSvgTarget;
#pragma pack(pop)

#ifdef __cplusplus
}
static_assert(sizeof(KvFileInfo) == 128, "KvFileInfo keeps its size");
static_assert(sizeof(KvLoadOptions) == 48, "load options: a field taken from the reserved ones changes no offset");
static_assert(sizeof(RedirectRecord) == 120, "RedirectRecord is fifteen pointer-sized fields");
static_assert(sizeof(KvDistillerInput) == 616, "distiller input record");
static_assert(sizeof(KvDistillerOptions) == 16, "distiller options record");
static_assert(sizeof(KvDistillerOutput) == 596, "distiller output record");
static_assert(sizeof(KvSvgTarget) == 20, "SVG target record");
static_assert(sizeof(KvDrawnBox) == 40 && sizeof(KvDrawnBoxes) == 56, "drawn box records");
static_assert(sizeof(KvSvgDocument) == 80, "SVG document: the drawing's limits at the end, after DrawHeight");
#endif

/* Filter entry points, as every filter library exports them. */
typedef KV_RESULT (*KvFltInfo)(KvInfoRequest* request);
typedef KV_RESULT (*KvFltLoad)(KvLoadRequest* request);
typedef KV_RESULT (*KvFltSave)(KvSaveRequest* request);
typedef KV_RESULT (*KvFltFreeData)(void* data, int32_t reserved);

/* Codec entry points. */
typedef KV_RESULT (*KvPdfToolsDistiller)(KvDistillerOutput* output, KvDistillerOptions* options,
                                         KvDistillerInput* input);
/* The same with the load's options (null: the defaults), whose memory and
 * write limits then hold for the distilling; the EPS filter uses it where
 * the codec has it. */
typedef KV_RESULT (*KvPdfToolsDistillerWithOptions)(KvDistillerOutput* output, KvDistillerOptions* options,
                                                    KvDistillerInput* input, const KvLoadOptions* loadOptions);
typedef KV_RESULT (*KvSvgDrawDocument)(uint64_t drawTarget, KvSvgDocument* document, int32_t reserved);
typedef KV_RESULT (*KvSvgFreeNode)(KvSvgDocument* document);
/* PDF codec: turns a PDF file into an SVG document held in memory (the
 * kernel's LoadFunction for a KvSvgTarget). */
typedef KV_RESULT (*KvPdfToSvgDocument)(const KV_WCHAR* pdfFileName, KvSvgDocument** document);
/* The same with the load's options (null: the defaults): the page asked for
 * (ERROR_NO_SUCH_PAGE past the last) and the time limit of the conversion.
 * The kernel's LoadFunction uses it where the codec has it. */
typedef KV_RESULT (*KvPdfToSvgDocumentWithOptions)(const KV_WCHAR* pdfFileName, const KvLoadOptions* loadOptions,
                                                   KvSvgDocument** document);

#endif
