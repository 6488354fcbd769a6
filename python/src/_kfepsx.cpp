// kfepsx._kfepsx: the kernel's host side (kvhost.h) for Python. Loads give
// the pixels epsx convert writes and saves the file epsx save writes: the
// tool's own rows of a bitmap (RowsFromBitmap), its sizing and resize of
// rasters (RasterTarget, Resample) and its EPS saves (SaveFlagsFor,
// SaveEps, SavedEps, previews) are compiled in from tools/epsx. Every
// kernel call runs with the GIL released; the kernel's calls may run on
// several threads at once (kvhost.h), so these may too. Nothing here raises past the module but Python's own errors:
// kernel failures come back as result codes for kfepsx to raise.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "epsx.h"
#include "internal/kvlimits_.h"

namespace {

// What a loaded array keeps alive: the kernel's rows or the tool's
// resized picture, released when numpy drops the array.
struct Pixels {
  epsx::HostRowsGuard rows;
  epsx::Picture picture;
};

void FreePixels(PyObject* capsule) {
  delete static_cast<Pixels*>(PyCapsule_GetPointer(capsule, "kfepsx.pixels"));
}

// A memory stream served to this thread for as long as it lives.
struct MemoryStream {
  KvMemoryStream* stream = nullptr;
  ~MemoryStream() {
    if (stream != nullptr) KernelCloseMemoryStream(stream, 0, 0);
  }
};

std::string CompressionText(const KvFileInfo& info) {
  KV_WCHAR compression[21] = {};
  std::copy(info.Compression, info.Compression + 20, compression);
  char text[64] = "";
  return KernelWideToUtf8(compression, text, sizeof text) >= 0 ? std::string(text) : std::string();
}

PyObject* InfoDict(const KvFileInfo& i, const char* filter) {
  const std::string compression = CompressionText(i);
  return Py_BuildValue("{s:s,s:i,s:i,s:i,s:i,s:K,s:s,s:i,s:i,s:I,s:i,s:i,s:i,s:I,s:i}", "filter", filter,
                       "format", i.Format, "width", i.Width, "height", i.Height, "bits_per_pixel", i.BitsPerPixel,
                       "image_size", static_cast<unsigned long long>(i.ImageSize), "compression",
                       compression.c_str(), "view_perspective", i.ViewPerspective, "preview_flag", i.PreviewFlag,
                       "info_flags", i.InfoFlags, "x_resolution", i.XResolution, "y_resolution", i.YResolution,
                       "postscript_result", i.PostScriptResult, "previews", i.Previews, "page_count", i.PageCount);
}

// The source of a call: a path the kernel takes, or bytes held while the
// GIL is released (the buffer stays the caller's and must not change).
struct Source {
  const char* path = nullptr;
  Py_buffer data{};
  bool hasData = false;
  ~Source() {
    if (hasData) PyBuffer_Release(&data);
  }
};

bool ParseSource(PyObject* path, PyObject* data, Source* source) {
  if (path != Py_None) {
    if (!PyBytes_Check(path)) {
      PyErr_SetString(PyExc_TypeError, "path must be bytes");
      return false;
    }
    source->path = PyBytes_AS_STRING(path);
    return true;
  }
  if (PyObject_GetBuffer(data, &source->data, PyBUF_SIMPLE) != 0) return false;
  source->hasData = true;
  return true;
}

struct LoadResult {
  epsx::Failure failure;
  KvFileInfo info{};
  char filter[32] = "";
  epsx::PictureRows rows;
};

// Loads as epsx convert's ConvertOne does, into *pixels; runs without the GIL.
void LoadPixels(const Source& source, const KvHostOptions& options, const epsx::Background& paint,
                int32_t rasterDpi, Pixels* pixels, LoadResult* out) {
  try {
    epsx::BitmapGuard bitmap;
    out->info.StructSize = sizeof out->info;
    KV_RESULT r = source.path != nullptr
                      ? KvHostLoad(source.path, &options, &bitmap.bitmap, &out->info, out->filter, sizeof out->filter)
                      : KvHostLoadMemory(source.data.buf, source.data.len, &options, &bitmap.bitmap, &out->info,
                                         out->filter, sizeof out->filter);
    if (r != SUCCESS) {
      out->failure = epsx::Failure{r, ""};
      return;
    }
    const bool rendered = (out->info.InfoFlags & INFO_FLAG_RENDERED) != 0;
    epsx::PictureRows rows;
    epsx::Failure shaped = epsx::RowsFromBitmap(bitmap.bitmap, paint, &pixels->rows, &rows);
    if (shaped.code != SUCCESS) {
      out->failure = shaped;
      return;
    }
    if (!rendered) {
      int32_t w = 0, h = 0;
      epsx::OutputSettings settings;
      settings.RasterDpi = rasterDpi;
      epsx::RasterTarget(rows.Width, rows.Height, settings, options, &w, &h);
      if (w != rows.Width || h != rows.Height) {
        epsx::Failure resized = epsx::Resample(rows, w, h, &pixels->picture);
        if (resized.code != SUCCESS) {
          out->failure = resized;
          return;
        }
        out->rows = epsx::RowsOf(pixels->picture);
        return;
      }
    }
    if (pixels->rows.rows.Pixels == nullptr) {
      // Rows straight from the bitmap, which goes with this scope: copied,
      // top row first, as the array lays them.
      pixels->picture.Width = rows.Width;
      pixels->picture.Height = rows.Height;
      pixels->picture.Channels = rows.Channels;
      const size_t rowBytes = static_cast<size_t>(rows.Width) * static_cast<size_t>(rows.Channels);
      pixels->picture.Pixels.resize(rowBytes * static_cast<size_t>(rows.Height));
      for (int64_t y = 0; y < rows.Height; ++y) {
        std::memcpy(pixels->picture.Pixels.data() + static_cast<size_t>(y) * rowBytes, rows.Row(y), rowBytes);
      }
      out->rows = epsx::RowsOf(pixels->picture);
      return;
    }
    out->rows = rows;
  } catch (const std::bad_alloc&) {
    out->failure = epsx::Failure{ERROR_NO_MEMORY, ""};
  }
}

// The kernel's own string for a filter name, as KvHostOptions wants it;
// null for a name the kernel does not know.
const char* KernelsFilterName(const char* name) {
  for (int32_t i = 0; KvHostFilterName(i) != nullptr; ++i) {
    if (std::strcmp(name, KvHostFilterName(i)) == 0) return KvHostFilterName(i);
  }
  return nullptr;
}

// load(path, data, filter, mode, flags, resolution, time_limit, grey, page,
//      width, height, background, raster_dpi)
//   -> (code, detail, array or None, info dict or None)
// background: None for transparent, else (r, g, b).
PyObject* Load(PyObject*, PyObject* args) {
  PyObject *path, *data, *background;
  const char* filter = nullptr;
  int mode, resolution, timeLimit, grey, page, width, height, rasterDpi;
  unsigned int flags;
  if (!PyArg_ParseTuple(args, "OOziIiiiiiiOi", &path, &data, &filter, &mode, &flags, &resolution, &timeLimit, &grey,
                        &page, &width, &height, &background, &rasterDpi)) {
    return nullptr;
  }
  epsx::Background paint;
  if (background == Py_None) {
    paint.Transparent = true;
  } else {
    int r, g, b;
    if (!PyArg_ParseTuple(background, "iii", &r, &g, &b)) return nullptr;
    paint.Rgb[0] = static_cast<uint8_t>(r);
    paint.Rgb[1] = static_cast<uint8_t>(g);
    paint.Rgb[2] = static_cast<uint8_t>(b);
  }
  Source source;
  if (!ParseSource(path, data, &source)) return nullptr;
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  if (filter != nullptr) {
    options.FilterName = KernelsFilterName(filter);
    if (options.FilterName == nullptr) return Py_BuildValue("(iszz)", ERROR_INVALID_PARAMETER, "unknown filter", nullptr, nullptr);
  }
  options.LoadMode = mode;
  options.LoadOptionFlags = flags;
  options.Resolution = resolution;
  options.TimeLimitSeconds = timeLimit;
  options.WantGrey = grey;
  options.Page = page;
  options.Width = width;
  options.Height = height;
  std::unique_ptr<Pixels> pixels(new (std::nothrow) Pixels);
  if (!pixels) return PyErr_NoMemory();
  LoadResult result;
  Py_BEGIN_ALLOW_THREADS
  LoadPixels(source, options, paint, rasterDpi, pixels.get(), &result);
  Py_END_ALLOW_THREADS
  PyObject* info = InfoDict(result.info, result.filter);
  if (info == nullptr) return nullptr;
  if (result.failure.code != SUCCESS) {
    return Py_BuildValue("(isON)", result.failure.code, result.failure.detail.c_str(), Py_None, info);
  }
  const epsx::PictureRows& rows = result.rows;
  npy_intp dims[3] = {rows.Height, rows.Width, rows.Channels};
  npy_intp strides[3] = {static_cast<npy_intp>(rows.Stride), rows.Channels, 1};
  PyObject* array = PyArray_New(&PyArray_Type, rows.Channels == 1 ? 2 : 3, dims, NPY_UINT8, strides,
                                const_cast<uint8_t*>(rows.Top), 0, NPY_ARRAY_CARRAY, nullptr);
  if (array == nullptr) {
    Py_DECREF(info);
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(pixels.get(), "kfepsx.pixels", FreePixels);
  if (capsule == nullptr) {
    Py_DECREF(array);
    Py_DECREF(info);
    return nullptr;
  }
  pixels.release();
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) != 0) {
    Py_DECREF(array);
    Py_DECREF(info);
    return nullptr;
  }
  return Py_BuildValue("(isNN)", SUCCESS, "", array, info);
}

// info(path, data, filter, flags, resolution, grey, page, width, height)
//   -> (code, info dict)
PyObject* Info(PyObject*, PyObject* args) {
  PyObject *path, *data;
  const char* filter = nullptr;
  unsigned int flags;
  int resolution, grey, page, width, height;
  if (!PyArg_ParseTuple(args, "OOzIiiiii", &path, &data, &filter, &flags, &resolution, &grey, &page, &width,
                        &height)) {
    return nullptr;
  }
  Source source;
  if (!ParseSource(path, data, &source)) return nullptr;
  KvHostOptions options;
  KvHostDefaultOptions(&options);
  if (filter != nullptr) {
    options.FilterName = KernelsFilterName(filter);
    if (options.FilterName == nullptr) return Py_BuildValue("(iz)", ERROR_INVALID_PARAMETER, nullptr);
  }
  options.LoadOptionFlags = flags;
  options.Resolution = resolution;
  options.WantGrey = grey;
  options.Page = page;
  options.Width = width;
  options.Height = height;
  KvFileInfo info{};
  info.StructSize = sizeof info;
  char name[32] = "";
  KV_RESULT r;
  Py_BEGIN_ALLOW_THREADS
  if (source.path != nullptr) {
    r = KvHostInfo(source.path, &options, &info, name, sizeof name);
  } else {
    MemoryStream stream;
    r = KernelOpenMemoryStream(&stream.stream, 0, 4, source.data.buf, source.data.len);
    if (r == SUCCESS) r = KvHostInfo("srcMemory", &options, &info, name, sizeof name);
  }
  Py_END_ALLOW_THREADS
  return Py_BuildValue("(iN)", r, InfoDict(info, name));
}

// The pixels of a save: a C-contiguous uint8 array, H x W (grey) or
// H x W x 3 (RGB), held while the GIL is released.
struct SavePixels {
  Py_buffer view{};
  bool held = false;
  ~SavePixels() {
    if (held) PyBuffer_Release(&view);
  }
};

bool ParseSavePixels(PyObject* object, SavePixels* pixels) {
  Py_buffer& view = pixels->view;
  if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) != 0) return false;
  pixels->held = true;
  const bool bytes = view.format == nullptr || std::strcmp(view.format, "B") == 0;
  const bool grey = view.ndim == 2, rgb = view.ndim == 3 && view.shape[2] == 3;
  if (!bytes || view.itemsize != 1 || !(grey || rgb)) {
    PyErr_SetString(PyExc_ValueError, "save takes uint8 pixels as H x W (grey) or H x W x 3 (RGB)");
    return false;
  }
  if (view.shape[0] < 1 || view.shape[1] < 1 || view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "save takes a picture of at least one pixel");
    return false;
  }
  return true;
}

// The kernel's bitmap of the pixels; runs without the GIL.
KV_RESULT BitmapOf(const Py_buffer& view, epsx::BitmapGuard* bitmap) {
  const bool grey = view.ndim == 2;
  const int32_t height = static_cast<int32_t>(view.shape[0]), width = static_cast<int32_t>(view.shape[1]);
  const size_t rowBytes = static_cast<size_t>(width) * (grey ? 1 : 3);
  KV_RESULT r = KernelInitBitmap(&bitmap->bitmap, sizeof(KvBitmapDesc), width, height, grey ? 8 : 24);
  if (r != SUCCESS) return r;
  bitmap->bitmap.ViewPerspective = KV_VIEW_TOP_LEFT;
  bitmap->bitmap.Order = KV_ORDER_RGB;
  const uint8_t* in = static_cast<const uint8_t*>(view.buf);
  for (int64_t y = 0; y < height; ++y) {
    std::memcpy(bitmap->bitmap.Pixels + y * bitmap->bitmap.BytesPerLine, in + static_cast<size_t>(y) * rowBytes,
                rowBytes);
  }
  return SUCCESS;
}

// save(path, array, filter, colour, compress, dpi, preview)
//   -> (code, detail, bytes or None)
// The file epsx save writes with the same words (dpi as text, "" for the
// default; preview None, "tiff" or "epsi"): written to path (bytes; any
// name the system takes), or with path None the whole file as bytes, never
// named on the way.
PyObject* Save(PyObject*, PyObject* args) {
  PyObject *path, *object;
  const char *filter, *colour, *compress, *dpi, *previewWord;
  if (!PyArg_ParseTuple(args, "OOssssz", &path, &object, &filter, &colour, &compress, &dpi, &previewWord)) {
    return nullptr;
  }
  if (path != Py_None && !PyBytes_Check(path)) {
    PyErr_SetString(PyExc_TypeError, "path must be bytes");
    return nullptr;
  }
  uint32_t flags = 0;
  epsx::PreviewType preview = epsx::PreviewType::None;
  std::string target;
  try {
    if (path != Py_None) target.assign(PyBytes_AS_STRING(path), static_cast<size_t>(PyBytes_GET_SIZE(path)));
    epsx::SaveWords words;
    words.colour = colour;
    words.compress = compress;
    words.dpi = dpi;
    std::string error;
    if (!epsx::SaveFlagsFor(words, &flags, &error)) {
      PyErr_SetString(PyExc_ValueError, error.c_str());
      return nullptr;
    }
    if (previewWord != nullptr && !epsx::PreviewTypeFromWord(previewWord, &preview)) {
      PyErr_SetString(PyExc_ValueError, "preview takes None, 'tiff' or 'epsi'");
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  SavePixels pixels;
  if (!ParseSavePixels(object, &pixels)) return nullptr;
  epsx::Failure f;
  std::string saved;
  Py_BEGIN_ALLOW_THREADS
  epsx::BitmapGuard bitmap;
  f.code = BitmapOf(pixels.view, &bitmap);
  if (f.code == SUCCESS) {
    f = path != Py_None ? epsx::SaveEps(&bitmap.bitmap, filter, target, flags, preview)
                        : epsx::SavedEps(&bitmap.bitmap, filter, flags, preview, &saved);
  }
  Py_END_ALLOW_THREADS
  if (f.code != SUCCESS || path != Py_None) return Py_BuildValue("(isO)", f.code, f.detail.c_str(), Py_None);
  PyObject* bytes = PyBytes_FromStringAndSize(saved.data(), static_cast<Py_ssize_t>(saved.size()));
  if (bytes == nullptr) return nullptr;
  return Py_BuildValue("(isN)", SUCCESS, "", bytes);
}

PyObject* ResultName(PyObject*, PyObject* args) {
  int code;
  if (!PyArg_ParseTuple(args, "i", &code)) return nullptr;
  return Py_BuildValue("(ss)", KernelResultName(code), KernelResultText(code));
}

PyObject* FilterNames(PyObject*, PyObject*) {
  PyObject* names = PyList_New(0);
  for (int32_t i = 0; names != nullptr && KvHostFilterName(i) != nullptr; ++i) {
    PyObject* name = PyUnicode_FromString(KvHostFilterName(i));
    if (name == nullptr || PyList_Append(names, name) != 0) {
      Py_XDECREF(name);
      Py_DECREF(names);
      return nullptr;
    }
    Py_DECREF(name);
  }
  return names;
}

PyObject* SetPixelLimit(PyObject*, PyObject* args) {
  unsigned long long pixels;
  if (!PyArg_ParseTuple(args, "K", &pixels)) return nullptr;
  KernelSetPixelLimit(pixels);
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"load", Load, METH_VARARGS, "load(path, data, filter, mode, flags, resolution, time_limit, grey, page, width, "
                                 "height, background, raster_dpi) -> (code, detail, array, info)"},
    {"info", Info, METH_VARARGS, "info(path, data, filter, flags, resolution, grey, page, width, height) -> (code, info)"},
    {"save", Save, METH_VARARGS,
     "save(path or None, array, filter, colour, compress, dpi, preview) -> (code, detail, bytes or None)"},
    {"result_name", ResultName, METH_VARARGS, "result_name(code) -> (name, text)"},
    {"filter_names", FilterNames, METH_NOARGS, "the kernel's filters in its order of recognition"},
    {"set_pixel_limit", SetPixelLimit, METH_VARARGS, "the process's pixel limit; 0: the default"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_kfepsx", "The kernel's host side.", -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

bool AddInt(PyObject* module, const char* name, long long value) {
  PyObject* v = PyLong_FromLongLong(value);
  if (v == nullptr) return false;
  if (PyModule_AddObject(module, name, v) != 0) {
    Py_DECREF(v);
    return false;
  }
  return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__kfepsx() {
  import_array();
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  const std::pair<const char*, long long> constants[] = {
      {"SUCCESS", SUCCESS},
      {"ERROR_FILE_OPEN", ERROR_FILE_OPEN},
      {"ERROR_FILE_READ", ERROR_FILE_READ},
      {"ERROR_FILE_CREATE", ERROR_FILE_CREATE},
      {"ERROR_FILE_WRITE", ERROR_FILE_WRITE},
      {"ERROR_NO_FILTER", ERROR_NO_FILTER},
      {"DEFAULT_DPI", kv::kDefaultDpi},
      {"MAX_DPI", kv::kMaxDpi},
      {"DEFAULT_SAVE_DPI", kv::kDefaultSaveDpi},
      {"DEFAULT_TIME_LIMIT", kv::kDefaultTimeLimitSeconds},
      {"MAX_TIME_LIMIT", kv::kMaxTimeLimitSeconds},
      {"MAX_PAGES", kv::kMaxPages},
      {"DEFAULT_PIXEL_LIMIT", static_cast<long long>(kv::kDefaultPixelLimit)},
      {"LOAD_FLAG_SKIP_POSTSCRIPT", LOAD_FLAG_SKIP_POSTSCRIPT},
      {"LOAD_FLAG_FULL_PAGE", LOAD_FLAG_FULL_PAGE},
      {"LOAD_FLAG_ANTIALIAS", LOAD_FLAG_ANTIALIAS},
      {"LOAD_FLAG_TRANSPARENT", LOAD_FLAG_TRANSPARENT},
      {"LOAD_FLAG_FIT", LOAD_FLAG_FIT},
      {"LOAD_FLAG_AT_RESOLUTION", LOAD_FLAG_AT_RESOLUTION},
      {"INFO_FLAG_RENDERED", INFO_FLAG_RENDERED},
      {"INFO_FLAG_POSTSCRIPT_NOT_DRAWN", INFO_FLAG_POSTSCRIPT_NOT_DRAWN},
      {"KV_PREVIEW_TIFF", KV_PREVIEW_TIFF},
      {"KV_PREVIEW_WMF", KV_PREVIEW_WMF},
      {"KV_PREVIEW_EPSI", KV_PREVIEW_EPSI},
      {"FORMAT_EPS", FORMAT_EPS},
  };
  for (const auto& [name, value] : constants) {
    if (!AddInt(module, name, value)) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  // FileInfo.Format by its name in kvtypes.h, as epsx info names it.
#define KV_FORMAT(f) f, #f
  PyObject* formats = Py_BuildValue("{i:s,i:s,i:s,i:s,i:s,i:s,i:s,i:s,i:s}", KV_FORMAT(FORMAT_EPS),
                                    KV_FORMAT(FORMAT_EPS_TIFF), KV_FORMAT(FORMAT_EPS_WMF), KV_FORMAT(FORMAT_EPS_EPSI),
                                    KV_FORMAT(FORMAT_EPS_POSTSCRIPT), KV_FORMAT(FORMAT_POSTSCRIPT),
                                    KV_FORMAT(FORMAT_PDF), KV_FORMAT(FORMAT_TIFF), KV_FORMAT(FORMAT_WMF));
#undef KV_FORMAT
  if (formats == nullptr || PyModule_AddObject(module, "FORMAT_NAMES", formats) != 0) {
    Py_XDECREF(formats);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
