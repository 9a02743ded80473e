# cmake -DIN=generated.pb.h -DOUT=host.pb.h -DATTRIBUTE=... -P PivaneProtoHostHeader.cmake
# Writes protoc's header for a host's build: the same text, opened by the definition of the mark
# that protoc put on every exported class and object (PV_PROTO_EXPORT), which the library's own
# build defines on its command line.
file(READ "${IN}" text)
file(WRITE "${OUT}.tmp"
     "// Message classes exported by libpivane_fenn_cuda_x86_64.so; they need protobuf 3.21's headers.\n"
     "#ifndef PV_PROTO_EXPORT\n"
     "#define PV_PROTO_EXPORT ${ATTRIBUTE}\n"
     "#endif\n\n"
     "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
