# Installing and packaging: the CMake package of the qxem library and the Debian package.
