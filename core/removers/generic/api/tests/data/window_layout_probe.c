/* Offsets and sizes of the window records as the mingw-w64 headers declare
   them: MSG, CREATESTRUCTA, WNDCLASSA, WNDCLASSEXA, PAINTSTRUCT and
   BITMAPINFOHEADER; compiled, not run. The test finds the array in the
   object file by its two marker words. */
#include <stddef.h>
#include <windows.h>

const unsigned int layout_probe_window[] = {
    0x4C61796Fu, 0x75745072u, 35,
    sizeof(MSG),
    offsetof(MSG, hwnd),
    offsetof(MSG, message),
    offsetof(MSG, wParam),
    offsetof(MSG, lParam),
    offsetof(MSG, time),
    offsetof(MSG, pt),
    sizeof(CREATESTRUCTA),
    offsetof(CREATESTRUCTA, lpCreateParams),
    offsetof(CREATESTRUCTA, hInstance),
    offsetof(CREATESTRUCTA, hMenu),
    offsetof(CREATESTRUCTA, hwndParent),
    offsetof(CREATESTRUCTA, cy),
    offsetof(CREATESTRUCTA, cx),
    offsetof(CREATESTRUCTA, y),
    offsetof(CREATESTRUCTA, x),
    offsetof(CREATESTRUCTA, style),
    offsetof(CREATESTRUCTA, lpszName),
    offsetof(CREATESTRUCTA, lpszClass),
    offsetof(CREATESTRUCTA, dwExStyle),
    sizeof(WNDCLASSA),
    offsetof(WNDCLASSA, lpfnWndProc),
    offsetof(WNDCLASSA, lpszClassName),
    sizeof(WNDCLASSEXA),
    offsetof(WNDCLASSEXA, cbSize),
    offsetof(WNDCLASSEXA, lpfnWndProc),
    offsetof(WNDCLASSEXA, lpszClassName),
    sizeof(PAINTSTRUCT),
    offsetof(PAINTSTRUCT, hdc),
    offsetof(PAINTSTRUCT, fErase),
    sizeof(BITMAPINFOHEADER),
    offsetof(BITMAPINFOHEADER, biWidth),
    offsetof(BITMAPINFOHEADER, biHeight),
    offsetof(BITMAPINFOHEADER, biBitCount),
    offsetof(BITMAPINFOHEADER, biSizeImage),
};
