#!/usr/bin/perl
# Writes a small MaxMind DB for Morvane's tests.
# Usage: make_mmdb.pl OUT DATABASE_TYPE BUILD_EPOCH NETWORK=KIND:VALUE ...
#   KIND iso:  the record is {country => {iso_code => VALUE}}
#   KIND code: the record is {country_code => VALUE} (the layout of the built-in database)
#   KIND none: the record is {continent => {code => VALUE}} and has no country at all
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $type, $epoch, @entries) = @ARGV;
my %types = (
    country      => 'map',
    continent    => 'map',
    iso_code     => 'utf8_string',
    code         => 'utf8_string',
    country_code => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => $type,
    languages                => ['en'],
    description              => { en => 'Morvane test database' },
    map_key_type_callback    => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4       => 1,
    remove_reserved_networks => 0,
);
$tree->_set_build_epoch($epoch);
for my $e (@entries) {
    my ($net, $kind, $value) = $e =~ /^([^=]+)=(\w+):(.*)$/ or die "bad entry $e\n";
    my $rec = $kind eq 'iso'  ? { country => { iso_code => $value } }
            : $kind eq 'code' ? { country_code => $value }
            :                   { continent => { code => $value } };
    $tree->insert_network($net, $rec);
}
open my $fh, '>:raw', $out or die "$out: $!\n";
$tree->write_tree($fh);
close $fh or die "$out: $!\n";
