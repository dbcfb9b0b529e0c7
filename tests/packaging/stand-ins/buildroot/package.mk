# Stand-in for an OpenWrt buildroot's package.mk: BuildPackage runs the
# package's install recipe into $(DEST)/NAME (its $(1)) and lists its
# conffiles in $(DEST)/NAME.conffiles; the executable comes from
# PKG_INSTALL_DIR, given on the command line.
.DEFAULT_GOAL := packages
.PHONY: packages

define stand_in_package
packages: package-$(1)
.PHONY: package-$(1)
package-$(1):
	rm -rf $(DEST)/$(1)
	mkdir -p $(DEST)/$(1)
	$$(call Package/$(1)/install,$(DEST)/$(1))
	printf '%s\n' $$(Package/$(1)/conffiles) >$(DEST)/$(1).conffiles
endef

BuildPackage = $(eval $(call stand_in_package,$(1)))
