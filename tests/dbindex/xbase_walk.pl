#!/usr/bin/perl
# Prints the record numbers of one tag of a compound index in key order, one a line, as
# Perl's XBase::Index reads them (an independent reader of the format).
#   xbase_walk.pl FILE.cdx TAG
use strict;
use warnings;
use XBase::Index;

my ($file, $tag) = @ARGV;
# The type only decides how keys are shown; the order of the records does not depend on it.
my $index = XBase::Index->new($file, 'tag' => $tag, 'type' => 'C')
  or die XBase::Index->errstr;
$index->prepare_select or die $index->errstr;
while (my ($key, $record) = $index->fetch) {
  print "$record\n";
}
