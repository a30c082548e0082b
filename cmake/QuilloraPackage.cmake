# The Debian package, built by CPack from the install rules
# (scripts/package.sh, or `cpack -G DEB` in a build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillora)
set(CPACK_PACKAGE_VENDOR "the Quillora developers")
set(CPACK_PACKAGE_CONTACT "the Quillora developers <developers@quillora.example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quillora.example.org/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simple bulk mailer for the desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillora sends one typed message to every address on a local list, one SMTP
conversation per address, and logs every step of every delivery.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# The libraries the program links, from dpkg-shlibdeps; and what it loads at
# run time, which no link shows: Qt's SQLite driver for data.mdb and the
# platform plugins that show a window, libsecret, through which QtKeychain
# reaches the keyring, and the public suffix list that Send Test's domain
# check reads.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite, qt6-qpa-plugins, libsecret-1-0, publicsuffix")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")

include(CPack)
