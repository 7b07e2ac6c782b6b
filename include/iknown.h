// The root interface of every component.
//
// Interfaces are abstract classes of pure virtual operations whose slot order
// is the ABI. They hold no data and have no virtual destructor: components are
// never deleted through an interface, and no component counts references
// (AddRef answers 1 everywhere; lifetimes follow ownership).
#ifndef LUMO_INCLUDE_IKNOWN_H_
#define LUMO_INCLUDE_IKNOWN_H_

#include <cstdint>

class IKnown {
 public:
  // Answers 1 and writes the component named by `id` into *out, or answers 0.
  // A null `id` is an identifier no component answers; a null `out` answers
  // 0 and writes nothing. (A table answers 1 to every identifier and writes
  // only its extension, for the extension's identifiers: see
  // ilumo_table_ext.h.)
  virtual int32_t QueryInterface(const char* id, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IKnown() = default;
};

#endif  // LUMO_INCLUDE_IKNOWN_H_
