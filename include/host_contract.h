// What the plug-in uses of the host's objects in a management request.
// Neither class derives from IKnown; the slot order is binding.
#ifndef LUMO_INCLUDE_HOST_CONTRACT_H_
#define LUMO_INCLUDE_HOST_CONTRACT_H_

#include <cstdint>

// The request of a management call; the plug-in asks only for "function_id".
class IRequest {
 public:
  virtual int32_t GetIntField(const char* name) = 0;

 protected:
  ~IRequest() = default;
};

// The response of a management call. The plug-in declares every column
// before the first value, then puts one value per column, row by row.
class IPacker {
 public:
  virtual int32_t DefineField(const char* name, char type, int32_t width, int32_t scale) = 0;
  virtual int32_t PutString(const char* text) = 0;
  virtual int32_t PutInt(int32_t value) = 0;
  virtual int32_t PutDouble(double value) = 0;  // never called by the plug-in
  virtual int32_t PutChar(char value) = 0;

 protected:
  ~IPacker() = default;
};

#endif  // LUMO_INCLUDE_HOST_CONTRACT_H_
