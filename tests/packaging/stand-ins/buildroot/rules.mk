# Stand-in for an OpenWrt buildroot's rules.mk: the install commands a
# package's install recipe uses, with the buildroot's modes.
ARCH ?= x86_64
INSTALL_DIR := install -d -m0755
INSTALL_BIN := install -m0755
INSTALL_DATA := install -m0644
INSTALL_CONF := install -m0600
