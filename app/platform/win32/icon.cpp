// Icons: drawn from RGBA pixels, and the program's own icon resource.
#include <windows.h>

#include <cstring>

#include "app/platform/win32/backend.h"

namespace tarnel::platform::win32 {

// Returns null for an empty image or any failed step; on success the caller owns the HICON. The
// colour DIB and the mask are deleted here because CreateIconIndirect builds the icon from copies
// of them.
HICON icon_from_rgba(const Image& image) {
  if (image.empty()) return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof(h);
  h.bV5Width = image.width;
  // A negative height makes row 0 of rgba the top row of the icon.
  h.bV5Height = -image.height;  // top-down
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color || !bits) {
    if (color) DeleteObject(color);
    return nullptr;
  }
  auto* out = static_cast<uint8_t*>(bits);
  const uint8_t* in = image.rgba.data();
  // Four bytes per pixel, with red and blue swapped to match the masks above. For example, R=10,
  // G=20, B=30, A=255 is stored as 30, 20, 10, 255. The loop takes rgba to hold exactly
  // width*height*4 bytes, the size of the DIB buffer.
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
    out[i + 3] = in[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  HICON icon = nullptr;
  if (mask) {
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmMask = mask;
    ii.hbmColor = color;
    icon = CreateIconIndirect(&ii);
    DeleteObject(mask);
  }
  DeleteObject(color);
  return icon;
}

// Loads icon resource 1 of the running program at the system's large-icon size; returns null when
// it can't be loaded.
HICON module_icon() {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                                       GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
}

}  // namespace tarnel::platform::win32
