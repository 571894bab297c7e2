// Prints the readings of the QX-71's coil set over the earth given on the
// command line: conductivities in S/m, then the thicknesses in m.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: consumer SIGMA1 [THICK1 SIGMA2 ...]\n");
    return 2;
  }
  std::vector<double> conductivity;
  std::vector<double> thickness;
  for (int i = 1; i < argc; ++i) {
    (i % 2 == 1 ? conductivity : thickness).push_back(std::strtod(argv[i], nullptr));
  }

  const std::vector<qxem::Coil> coils = qxem::Qx71Coils();
  auto forward = qxem::Forward::Create(coils, qxem::Transform::kAccurate);
  if (!forward) {
    std::fprintf(stderr, "%s\n", forward.error().message.c_str());
    return 1;
  }
  std::vector<qxem::Response> out(coils.size());
  qxem::Workspace workspace;
  if (auto error = forward->Run({conductivity, thickness}, out, workspace)) {
    std::fprintf(stderr, "%s\n", error->message.c_str());
    return 1;
  }
  for (std::size_t c = 0; c < coils.size(); ++c) {
    std::printf("%s %.17g %.17g %.17g\n", qxem::CoilName(coils[c]).c_str(), out[c].eca,
                out[c].inphase, out[c].quadrature);
  }
  return 0;
}
