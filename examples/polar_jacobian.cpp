// Full Jacobian of the Cartesian-to-spherical transform at (1, 2, 3) from one tapeless evaluation
// that carries three directions, one per input coordinate.
#include <iostream>

#include "tapeless/adouble.h"

using tanfwd::adouble;

int main() {
    // Every active scalar made from now on carries three directional derivatives.
    tanfwd::setNumDir(3);

    // The Cartesian inputs and the spherical outputs.
    adouble x[3];
    adouble y[3];

    // Give x[i] the value i + 1 and seed the identity: x[i] moves along direction i only.
    for (unsigned i = 0; i < 3; ++i) {
        x[i] = i + 1.0;
        x[i].setADValue(i, 1.0);
    }

    // Announce what the program computes.
    std::cout << std::endl;
    std::cout << "Transform from Cartesian to spherical polar coordinates" << std::endl;
    std::cout << std::endl;

    // Evaluate radius, polar angle and azimuth; each operation carries all three directions.
    y[0] = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    y[1] = atan(sqrt(x[0] * x[0] + x[1] * x[1]) / x[2]);
    y[2] = atan(x[1] / x[0]);

    // Print the point and its image.
    std::cout << "cartesian coordinates: " << std::endl;
    std::cout << "x[0] = " << x[0].getValue() << "  x[1] = " << x[1].getValue()
              << "  x[2] = " << x[2].getValue() << std::endl;
    std::cout << std::endl;
    std::cout << "cpherical polar coordinates: " << std::endl;
    std::cout << "y[0] = " << y[0].getValue() << "  y[1] = " << y[1].getValue()
              << "  y[2] = " << y[2].getValue() << std::endl;
    std::cout << std::endl;

    // Print the Jacobian: direction j of y[i] is the partial derivative of y[i] by x[j].
    std::cout << "derivative:" << std::endl;
    for (unsigned i = 0; i < 3; ++i) {
        for (unsigned j = 0; j < 3; ++j) std::cout << y[i].getADValue(j) << "  ";
        std::cout << std::endl;
    }
    std::cout << std::endl;

    return 0;
}
