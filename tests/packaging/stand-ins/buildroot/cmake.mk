# Stand-in for an OpenWrt buildroot's cmake.mk: nothing is built here.
