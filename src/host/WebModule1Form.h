// The stored form of TWebModule1 and the making of its instances.
#ifndef SITEDROP_HOST_WEBMODULE1FORM_H
#define SITEDROP_HOST_WEBMODULE1FORM_H

#include <memory>

#include "web/ModuleForm.h"
#include "web/WebModule.h"

namespace sitedrop {

class TSiteFiles;

// Object WebModule1 of class TWebModule1: OldCreateOrder false and one action item, waUpload (Default,
// Enabled, any method, empty PathInfo), whose OnAction is the upload action.
extern const TModuleForm kWebModule1Form;

// The settings file and templates as every request of the library reads them, over DefaultEnv(). Made on
// first use; lives until the library is unloaded.
TSiteFiles& LibrarySiteFiles();

// A new TWebModule1 made from kWebModule1Form, working with the system's file operations (DefaultEnv())
// and LibrarySiteFiles(). Throws as CreateModuleFromForm.
std::unique_ptr<TWebModule> CreateWebModule1();

}  // namespace sitedrop

#endif  // SITEDROP_HOST_WEBMODULE1FORM_H
