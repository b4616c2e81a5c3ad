// NIST StRD nonlinear regression problems as problems of the framework: one Gaussian cost per
// observation over the parameter scalars, residual y - f(x; b).
#pragma once

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"
#include "qoncore/costfunction.h"
#include "qoncore/euclideanvariables.h"

namespace nist {

// The four parameter lists run in parallel, one entry per parameter, and x and y run in parallel,
// one entry per observation.
struct Dataset {
  std::string name;
  std::vector<double> start1, start2, certified, certifiedSd;
  std::vector<double> x, y;
  double rss = 0.0;
};

/// Reads NIST's .dat layout: the parameter table ("b1 = start1 start2 value sd"), the certified
/// residual sum of squares and the data lines after the "Data:   y  x" header.
inline Dataset load(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name + ".dat");
  if (!in) throw std::runtime_error("cannot open " + dir + "/" + name + ".dat");
  Dataset d;
  d.name = name;
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string first;
    s >> first;
    if (data) {
      double y = 0, x = 0;
      // The line is parsed again from its start because s has already consumed the first word,
      // which is the y value here. The file gives y before x.
      std::istringstream t(line);
      // Blank lines and lines without two leading numbers fail this read and are skipped.
      if (t >> y >> x) {
        d.y.push_back(y);
        d.x.push_back(x);
      }
      continue;
    }
    // The cast keeps isdigit defined for characters with a negative char value.
    if (first.size() >= 2 && first[0] == 'b' && std::isdigit(static_cast<unsigned char>(first[1]))) {
      std::string eq;
      double a, b, c, e;
      // A row counts only if all four numbers parse. "b1 = 500 250 239 2.7" appends 500 and 250 as
      // starts, 239 as the certified value and 2.7 as its deviation. Rows are stored in file
      // order; the digit after b is not used.
      if (s >> eq >> a >> b >> c >> e) {
        d.start1.push_back(a);
        d.start2.push_back(b);
        d.certified.push_back(c);
        d.certifiedSd.push_back(e);
      }
    } else if (line.find("Residual Sum of Squares:") != std::string::npos) {
      // Parsing begins after the first colon, and stod skips the blanks in front of the number. It
      // throws if no number follows.
      d.rss = std::stod(line.substr(line.find(':') + 1));
    } else if (first == "Data:" && line.find('y') != std::string::npos && line.find('x') != std::string::npos &&
               line.find("Response") == std::string::npos) {
      // The switch is one-way: from the next line on, everything is read as data, so no later text
      // can be taken for a parameter row.
      data = true;
    }
  }
  // A file without the data header comes back with x and y empty rather than raising an error, so
  // callers have to check for that.
  return d;
}

/// f(x; b) and its gradient with respect to b.
typedef void (*Model)(double x, const double* b, double* f, double* df);

// Like the other models, it writes one derivative per parameter into df, in the order of b, and
// shares the exponential between value and gradient.
inline void misra1a(double x, const double* b, double* f, double* df) {
  const double e = std::exp(-b[1] * x);
  *f = b[0] * (1 - e);
  df[0] = 1 - e;
  df[1] = b[0] * x * e;
}
inline void chwirut2(double x, const double* b, double* f, double* df) {
  const double e = std::exp(-b[0] * x), q = b[1] + b[2] * x;
  *f = e / q;
  df[0] = -x * e / q;
  // The denominator's derivative is 1 for b[1] and x for b[2], so the third entry is the second
  // one times x.
  df[1] = -e / (q * q);
  df[2] = -x * e / (q * q);
}
inline void danwood(double x, const double* b, double* f, double* df) {
  const double p = std::pow(x, b[1]);
  *f = b[0] * p;
  df[0] = p;
  // The logarithm needs x above zero.
  df[1] = b[0] * p * std::log(x);
}
inline void eckerle4(double x, const double* b, double* f, double* df) {
  const double u = (x - b[2]) / b[1], e = std::exp(-0.5 * u * u);
  *f = b[0] / b[1] * e;
  df[0] = e / b[1];
  // b[1] appears in both the prefactor and the exponent. The first contributes -1 and the second
  // u^2, which gives the factor u^2 - 1.
  df[1] = b[0] * e * (u * u - 1) / (b[1] * b[1]);
  df[2] = b[0] / b[1] * e * u / b[1];
}
inline void rat43(double x, const double* b, double* f, double* df) {
  const double e = std::exp(b[1] - b[2] * x), base = 1 + e, p = std::pow(base, -1.0 / b[3]);
  *f = b[0] * p;
  df[0] = p;
  df[1] = b[0] * p * (-1.0 / b[3]) * e / base;
  df[2] = b[0] * p * (1.0 / b[3]) * x * e / base;
  // The power equals exp(-log(base) / b[3]), and differentiating its exponent by b[3] gives
  // log(base) / b[3]^2. b[3] must not be zero.
  df[3] = b[0] * p * std::log(base) / (b[3] * b[3]);
}

inline Model modelOf(const std::string& name) {
  if (name == "Misra1a") return misra1a;
  if (name == "Chwirut2") return chwirut2;
  if (name == "DanWood") return danwood;
  if (name == "Eckerle4") return eckerle4;
  if (name == "Rat43") return rat43;
  throw std::runtime_error("unknown model " + name);
}

/// One observation: r = y - f(x; b) over the parameter scalars.
class Observation : public qoncore::GaussianCostFunction {
 public:
  // The order of b fixes the parameter order the model sees and the column order of the Jacobian.
  Observation(const std::vector<qoncore::ScalarVariable*>& b, Model model, double x, double y)
      : m_model(model), m_x(x), m_y(y) {
    for (qoncore::ScalarVariable* v : b) addVariable(v);
  }
  int tangentDimension() const override { return static_cast<int>(m_variables.size()); }
  int residualDimension() const override { return 1; }
  std::string typeName() const override { return "NistObservation"; }
  void residualAndJacobian(KvVector& r, KvMatrix& J) override {
    // Stack buffers with room for eight parameters; the models above use two to four.
    double b[8], df[8], f = 0;
    const std::size_t p = m_variables.size();
    for (std::size_t i = 0; i < p; ++i) b[i] = static_cast<qoncore::ScalarVariable*>(m_variables[i])->value();
    m_model(m_x, b, &f, df);
    r[0] = m_y - f;
    // The minus sign comes from r = y - f. The scale is the chain rule for the scaled unknown: a
    // derivative of 2 at scale 0.5 gives an entry of -1.
    for (std::size_t i = 0; i < p; ++i) J(0, i) = -df[i] * m_variables[i]->scale();
  }

 private:
  Model m_model;
  double m_x, m_y;
};

}  // namespace nist
