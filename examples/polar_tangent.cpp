// Derivatives of the Cartesian-to-spherical transform at (1, 2, 3) along the first coordinate,
// from one tapeless evaluation with the default single direction.
#include <iostream>

#include "tapeless/adouble.h"

using tanfwd::adouble;

int main() {
    // The Cartesian inputs and the spherical outputs, one direction each.
    adouble x[3];
    adouble y[3];

    // Give x[i] the value i + 1; its derivative starts at 0.
    for (unsigned i = 0; i < 3; ++i) x[i] = i + 1.0;

    // Announce what the program computes.
    std::cout << std::endl;
    std::cout << "Compute transform from Cartesian to spherical polar coordinates" << std::endl;
    std::cout << std::endl;

    // Differentiate along x[0]: its one derivative becomes 1.
    const double seed[1] = {1.0};
    x[0].setADValue(seed);

    // Evaluate radius, polar angle and azimuth, each with its derivative by x[0].
    y[0] = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    y[1] = atan(sqrt(x[0] * x[0] + x[1] * x[1]) / x[2]);
    y[2] = atan(x[1] / x[0]);

    // Print the point, its image and the first column of the Jacobian.
    std::cout << "cartesian coordinates: " << std::endl;
    std::cout << "x[0] = " << x[0].getValue() << "  x[1] = " << x[1].getValue()
              << "  x[2] = " << x[2].getValue() << std::endl;
    std::cout << std::endl;
    std::cout << "cpherical polar coordinates: " << std::endl;
    std::cout << "y[0] = " << y[0].getValue() << "  y[1] = " << y[1].getValue()
              << "  y[2] = " << y[2].getValue() << std::endl;
    std::cout << std::endl;
    std::cout << "derivative:" << std::endl;
    std::cout << "dy[0]/dx[0] = " << y[0].getADValue()[0]
              << "  dy[1]/dx[0] = " << y[1].getADValue()[0]
              << "  dy[2]/dx[0] = " << y[2].getADValue()[0] << std::endl;

    return 0;
}
