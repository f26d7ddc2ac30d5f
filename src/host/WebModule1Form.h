// The stored form of TWebModule1 and the making of its instances.
#ifndef SITEDROP_HOST_WEBMODULE1FORM_H
#define SITEDROP_HOST_WEBMODULE1FORM_H

#include <memory>

#include "web/ModuleForm.h"
#include "web/WebModule.h"

namespace sitedrop {

// Object WebModule1 of class TWebModule1: OldCreateOrder false and one action item, waUpload (Default,
// Enabled, any method, empty PathInfo), whose OnAction is the upload action.
extern const TModuleForm kWebModule1Form;

// A new TWebModule1 made from kWebModule1Form. Throws as CreateModuleFromForm.
std::unique_ptr<TWebModule> CreateWebModule1();

}  // namespace sitedrop

#endif  // SITEDROP_HOST_WEBMODULE1FORM_H
