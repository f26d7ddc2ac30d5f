// The root of the class library's objects: what an event's Sender is.
#ifndef SITEDROP_PLATFORM_OBJECT_H
#define SITEDROP_PLATFORM_OBJECT_H

namespace sitedrop {

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

}  // namespace sitedrop

#endif  // SITEDROP_PLATFORM_OBJECT_H
