// The ISAPI extension ABI: what a web server and an extension library exchange.
//
// On Windows the declarations come from the SDK's <httpext.h>. Elsewhere they are our own, written from
// the documented interface with the same field order, types and meaning, and the plain C calling
// convention. This header is the only one of ours that sitedrop-server includes.
//
// Conventions both sides keep:
// - GetServerVariable: an unknown variable answers FALSE. A buffer too small for the value and its zero
//   byte (size < length + 1) answers FALSE and sets *size to length + 1. Otherwise the value and a zero
//   byte are copied, *size is set to length + 1 and the answer is TRUE.
// - ReadClient: copies at most *size further body bytes into buffer, sets *size to their count (0 at the
//   end of the body) and answers TRUE; FALSE when the read failed.
// - WriteClient: writes *bytes bytes; with HSE_IO_SYNC it returns once they are written.
// - ServerSupportFunction with HSE_REQ_SEND_RESPONSE_HEADER: buffer is the zero-terminated status text
//   ("200 OK"); dataType is in fact a pointer to the zero-terminated header block, each line ending in
//   CR LF and the block ending in an empty line. The server writes its status line and its own headers,
//   then the block.
// - ServerSupportFunction with HSE_APPEND_LOG_PARAMETER: buffer is a zero-terminated text for the request's
//   log entry, *size its length; dataType is unused. Nothing of it reaches the client.
// - No C++ exception ever crosses an export.
#ifndef SITEDROP_ISAPI_ISAPI_H
#define SITEDROP_ISAPI_ISAPI_H

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
// The SDK header builds on <windows.h>, which must come first.
// clang-format off
// <httpext.h> needs the types of <windows.h> before it.
// clang-format off
#include <windows.h>
#include <httpext.h>
// clang-format on
// clang-format on

#define SITEDROP_ISAPI_CALL WINAPI

#else

#include <stdint.h>

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void* HCONN;
typedef char* LPSTR;
typedef uint8_t* LPBYTE;
typedef void* LPVOID;
typedef uint32_t* LPDWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define SITEDROP_ISAPI_CALL

#define HSE_VERSION_MAJOR 2
#define HSE_VERSION_MINOR 0
#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

#define HSE_REQ_SEND_RESPONSE_HEADER 3
#define HSE_REQ_END_RESERVED 1000
#define HSE_APPEND_LOG_PARAMETER (HSE_REQ_END_RESERVED + 3)

#define HSE_IO_SYNC 0x00000001

#define HSE_TERM_ADVISORY_UNLOAD 0x00000001
#define HSE_TERM_MUST_UNLOAD 0x00000002

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

typedef struct _EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode;
  char lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes;
  DWORD cbAvailable;
  LPBYTE lpbData;
  LPSTR lpszContentType;
  BOOL (*GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL(*ServerSupportFunction)
  (HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize, LPDWORD lpdwDataType);
} EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;

// The three exports, as a server finds them with dlsym.
typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL (*PFN_TERMINATEEXTENSION)(DWORD dwFlags);

#ifdef __cplusplus
}
#endif

#endif  // _WIN32

#endif  // SITEDROP_ISAPI_ISAPI_H
