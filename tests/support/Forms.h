// Upload form bodies as browsers and curl send them.
#ifndef SITEDROP_TESTS_SUPPORT_FORMS_H
#define SITEDROP_TESTS_SUPPORT_FORMS_H

#include <string>

namespace sitedrop::testing {

// A two-part multipart/form-data body: the directory field, then the file, then the closing delimiter
// and CR LF. With the defaults and dir "photos", file "cat.jpg", content "HELLO" it is the 177-byte example.
inline std::string Form(const std::string& dir, const std::string& filename, const std::string& content,
                        const std::string& boundary = "XyZ", const std::string& contentType = "image/jpeg") {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n" + dir + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + contentType + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

}  // namespace sitedrop::testing

#endif  // SITEDROP_TESTS_SUPPORT_FORMS_H
